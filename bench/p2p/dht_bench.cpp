// Provide and lookup (FindProviders to the first provider) in a local DHT of 30 nodes on
// loopback: 27 of ours and, when the js-libp2p peer is installed, 3 js kad-dht nodes that do
// the same lookups beside ours. Without it the 30 nodes are all ours.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>

#include "dht_node.hpp"
#include "js_peer.hpp"
#include "mesh/rendezvous.hpp"

namespace velto::p2p::testing {
namespace {

constexpr std::size_t kNodes = 30;
constexpr std::size_t kJsNodes = 3;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string FreshName() {
  return "velto-user:bench-" + std::to_string(randombytes_random()) + "-" +
         std::to_string(randombytes_random());
}

class Network {
 public:
  Network() {
    bool js = std::getenv("VELTO_JS_PEER_DIR") != nullptr;
    std::size_t ours = js ? kNodes - kJsNodes : kNodes;
    for (std::size_t i = 0; i < ours; ++i) nodes.emplace_back();
    for (std::size_t i = 1; i < ours; ++i) nodes[i].Run(nodes[i].dht().AddPeer(nodes[0].Info()));
    for (auto& n : nodes) n.Run(n.dht().Bootstrap());
    if (!js) return;
    for (std::size_t i = 0; i < kJsNodes; ++i) {
      jsNodes.push_back(std::make_unique<JsPeer>(std::vector<std::string>{"--kad"}));
      auto& j = *jsNodes.back();
      j.Command({{"cmd", "dial"}, {"addr", nodes[i + 1].Addr().ToString()}});
      for (int t = 0; t < 100; ++t) {
        if (j.Command({{"cmd", "kadPeers"}})["size"].get<std::size_t>() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    // Let js's first self-queries spread it through the tables, as ours did above.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  DhtNode& Random() { return nodes[randombytes_uniform(static_cast<std::uint32_t>(nodes.size()))]; }

  // A name provided by one of our nodes, and that node.
  std::pair<std::string, DhtNode*> Provided() {
    std::string name = FreshName();
    DhtNode& provider = Random();
    provider.Run(provider.dht().Provide(RendezvousKey(name)));
    return {name, &provider};
  }

  std::deque<DhtNode> nodes;
  std::vector<std::unique_ptr<JsPeer>> jsNodes;
};

// Built once for all the benchmarks: setting up 30 nodes takes seconds.
Network& Net() {
  static Network net;
  return net;
}

void BM_DhtProvideOurs(benchmark::State& state) {
  Network& net = Net();
  for (auto _ : state) {
    std::string name = FreshName();
    DhtNode& provider = net.Random();
    auto start = std::chrono::steady_clock::now();
    provider.Run(provider.dht().Provide(RendezvousKey(name)));
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
  }
}
BENCHMARK(BM_DhtProvideOurs)->UseManualTime()->Unit(benchmark::kMillisecond);

// One of our nodes outside the k closest to `key`: the provide did not reach it, so its
// lookup has to ask the network (k = 20 of 30 nodes hold each record).
DhtNode& FarFrom(Network& net, const Bytes& key, const DhtNode* provider) {
  std::vector<DhtNode*> byDistance;
  for (auto& n : net.nodes) byDistance.push_back(&n);
  KadKey target = KadKeyOf(key);
  std::sort(byDistance.begin(), byDistance.end(), [&](DhtNode* a, DhtNode* b) {
    return XorDistance(KadKeyOf(a->host().Id()), target) <
           XorDistance(KadKeyOf(b->host().Id()), target);
  });
  std::vector<DhtNode*> far(byDistance.begin() + KadOptions{}.k, byDistance.end());
  std::erase(far, provider);
  return *far[randombytes_uniform(static_cast<std::uint32_t>(far.size()))];
}

// Lookups by nodes that already know the network (connections open after the first ones).
void BM_DhtLookupOurs(benchmark::State& state) {
  Network& net = Net();
  for (auto _ : state) {
    state.PauseTiming();
    auto [name, provider] = net.Provided();
    Bytes key = RendezvousKey(name);
    DhtNode& finder = FarFrom(net, key, provider);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto found = finder.FirstProvider(key);
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (!found) state.SkipWithError("provider not found");
  }
}
BENCHMARK(BM_DhtLookupOurs)->UseManualTime()->Unit(benchmark::kMillisecond);

// A node that has just joined through one bootstrap peer: its lookup dials as it goes, as a
// client's first lookup after sign-in does.
void BM_DhtLookupOursFreshNode(benchmark::State& state) {
  Network& net = Net();
  for (auto _ : state) {
    state.PauseTiming();
    auto [name, provider] = net.Provided();
    auto finder = std::make_unique<DhtNode>();
    finder->Run(finder->dht().AddPeer(net.nodes[0].Info()));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto found = finder->FirstProvider(RendezvousKey(name));
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (!found) state.SkipWithError("provider not found");
    state.PauseTiming();
    finder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DhtLookupOursFreshNode)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same lookups by the js nodes in the network, timed by js itself.
void BM_DhtLookupJs(benchmark::State& state) {
  Network& net = Net();
  if (net.jsNodes.empty()) return state.SkipWithError("VELTO_JS_PEER_DIR not set");
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [name, provider] = net.Provided();
    auto& js = *net.jsNodes[turn++ % net.jsNodes.size()];
    state.ResumeTiming();
    auto r = js.Command({{"cmd", "findProviders"}, {"name", name}, {"timeoutMs", 10000}});
    if (!r["ok"]) return state.SkipWithError(r.dump().c_str());
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
}
BENCHMARK(BM_DhtLookupJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DhtProvideJs(benchmark::State& state) {
  Network& net = Net();
  if (net.jsNodes.empty()) return state.SkipWithError("VELTO_JS_PEER_DIR not set");
  std::size_t turn = 0;
  for (auto _ : state) {
    auto& js = *net.jsNodes[turn++ % net.jsNodes.size()];
    auto r = js.Command({{"cmd", "provide"}, {"name", FreshName()}}, std::chrono::seconds(60));
    if (!r["ok"]) return state.SkipWithError(r.dump().c_str());
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
}
// js's provide takes over half a second, so a fixed few iterations.
BENCHMARK(BM_DhtProvideJs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Our nodes finding what a js node provided.
void BM_DhtLookupOursOfJsRecord(benchmark::State& state) {
  Network& net = Net();
  if (net.jsNodes.empty()) return state.SkipWithError("VELTO_JS_PEER_DIR not set");
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = FreshName();
    auto& js = *net.jsNodes[turn++ % net.jsNodes.size()];
    auto r = js.Command({{"cmd", "provide"}, {"name", name}}, std::chrono::seconds(60));
    if (!r["ok"]) return state.SkipWithError(r.dump().c_str());
    DhtNode& finder = FarFrom(net, RendezvousKey(name), nullptr);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto found = finder.FirstProvider(RendezvousKey(name));
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (!found) state.SkipWithError("provider not found");
  }
}
BENCHMARK(BM_DhtLookupOursOfJsRecord)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace velto::p2p::testing
