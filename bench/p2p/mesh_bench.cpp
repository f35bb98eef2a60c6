// Connection set-up (TCP + Noise + yamux) and stream throughput of the mesh node, between two
// of our nodes and between ours and a js-libp2p node, on loopback.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "js_peer.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

// A fresh dialer each time, so every iteration sets up a whole new connection.
double DialOnceSeconds(TestNode& runner, const Multiaddr& target) {
  // The lambda is a temporary that captures by reference; this works because Run hands back the
  // coroutine's result before the full expression ends.
  return runner.io().Run([&]() -> Task<double> {
    auto dialer = Host::Create(runner.io().executor(), Ed25519Identity::Generate(),
                               TestNode::LoopbackOptions());
    // Key generation and host creation are already done, and the clock is read again before Stop,
    // so only the dial is timed.
    auto start = std::chrono::steady_clock::now();
    co_await dialer->Dial(target);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    dialer->Stop();
    co_return took.count();
  }());
}

std::unique_ptr<JsPeer> StartJs(benchmark::State& state) {
  // A skipped benchmark still returns to its caller, so callers must test for null and leave
  // before they touch the peer.
  if (!std::getenv("VELTO_JS_PEER_DIR")) {
    state.SkipWithError("VELTO_JS_PEER_DIR not set (tests/mesh/js/install.sh installs the peer)");
    return nullptr;
  }
  return std::make_unique<JsPeer>();
}

void BM_ConnectionSetupOursToOurs(benchmark::State& state) {
  TestNode runner, listener;
  // UseManualTime takes each iteration's length from SetIterationTime, so the cost of building and
  // stopping the dialer stays out of the result.
  for (auto _ : state) state.SetIterationTime(DialOnceSeconds(runner, listener.Addr()));
}
BENCHMARK(BM_ConnectionSetupOursToOurs)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ConnectionSetupOursToJs(benchmark::State& state) {
  auto js = StartJs(state);
  if (!js) return;
  TestNode runner;
  auto target = *Multiaddr::Parse(js->addrs().at(0));
  for (auto _ : state) state.SetIterationTime(DialOnceSeconds(runner, target));
}
BENCHMARK(BM_ConnectionSetupOursToJs)->UseManualTime()->Unit(benchmark::kMicrosecond);

constexpr std::size_t kPayload = 16 * 1024 * 1024;

void BM_StreamThroughputOursToOurs(benchmark::State& state) {
  TestNode a, b;
  // Dialled ahead of the loop, so connection set-up is not part of the timed iterations.
  a.Run(a.host().Dial(b.Addr()));
  Bytes data = Pattern(kPayload);
  for (auto _ : state) a.Run(SendToSink(a.host(), b.host().Id(), data, kDiscardProtocol));
  // Ten iterations, for example, count as 10 * 16,777,216 = 167,772,160 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamThroughputOursToOurs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamThroughputOursToJs(benchmark::State& state) {
  auto js = StartJs(state);
  if (!js) return;
  TestNode ours;
  ours.Run(ours.host().Dial(*Multiaddr::Parse(js->addrs().at(0))));
  auto jsId = *PeerId::Parse(js->id());
  Bytes data = Pattern(kPayload);
  for (auto _ : state) ours.Run(SendToSink(ours.host(), jsId, data, kDiscardProtocol));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamThroughputOursToJs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StreamThroughputJsToOurs(benchmark::State& state) {
  auto js = StartJs(state);
  if (!js) return;
  TestNode ours;
  for (auto _ : state) {
    // Here the peer sends and our node receives. The iteration time comes from the peer's reply,
    // which leaves the command's own round trip out of it.
    auto r = js->Command(
        {{"cmd", "sink"}, {"peer", ours.Addr().ToString()}, {"size", kPayload}, {"discard", true}},
        std::chrono::seconds(60));
    // Returning here also skips SetBytesProcessed, so a failed transfer yields no throughput
    // figure.
    if (!r["ok"].get<bool>()) {
      state.SkipWithError(r.dump().c_str());
      return;
    }
    // SetIterationTime wants seconds: a reply of 250 ms is recorded as 0.25.
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_StreamThroughputJsToOurs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::p2p::testing
