// Reaching a node of ours through a js-libp2p relay on loopback: a reservation refresh, and a
// fresh dialer's first delivery (relay connection, CONNECT, the circuit's own Noise and yamux,
// one 1 KiB stream to the sink) beside the same delivery over a direct connection.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "js_peer.hpp"
#include "mesh/circuit_relay_client.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

constexpr std::size_t kEnvelope = 1024;

std::unique_ptr<JsPeer> StartRelay(benchmark::State& state) {
  if (!std::getenv("VELTO_JS_PEER_DIR")) {
    state.SkipWithError("VELTO_JS_PEER_DIR not set (tests/mesh/js/install.sh installs the peer)");
    return nullptr;
  }
  return std::make_unique<JsPeer>(std::vector<std::string>{"--relay-server"});
}

// Our node `a` with a reservation on the relay; returns its relayed address.
Multiaddr ReserveOn(TestNode& a, std::shared_ptr<CircuitRelayClient>& client, const JsPeer& relay) {
  auto relayAddr = *Multiaddr::Parse(relay.addrs().at(0));
  client = a.io().Call([&] {
    auto c = CircuitRelayClient::Create(a.host().shared_from_this());
    c->Start();
    a.host().peerStore().AddAddrs(*relayAddr.Peer(), {relayAddr}, std::chrono::seconds(3600));
    return c;
  });
  a.Run(client->Reserve(*relayAddr.Peer()));
  return a.io().Call([&] { return client->RelayedAddrs().at(0); });
}

void StopClient(TestNode& a, std::shared_ptr<CircuitRelayClient>& client) {
  a.io().Call([&] {
    client->Stop();
    client.reset();
  });
}

// A fresh dialer (with the relay transport) delivers one envelope to `target` at `addr`.
double DeliverOnceSeconds(TestNode& runner, const PeerId& target, const Multiaddr& addr) {
  return runner.io().Run([&]() -> Task<double> {
    auto dialer = Host::Create(runner.io().executor(), Ed25519Identity::Generate(),
                               TestNode::LoopbackOptions());
    auto relay = CircuitRelayClient::Create(dialer);
    relay->Start();
    dialer->peerStore().AddAddrs(target, {addr}, std::chrono::seconds(60));
    const Bytes data = Pattern(kEnvelope);
    auto start = std::chrono::steady_clock::now();
    co_await SendToSink(*dialer, target, data);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    relay->Stop();
    dialer->Stop();
    co_return took.count();
  }());
}

void BM_ReservationRefreshOnJsRelay(benchmark::State& state) {
  auto relay = StartRelay(state);
  if (!relay) return;
  TestNode a;
  std::shared_ptr<CircuitRelayClient> client;
  ReserveOn(a, client, *relay);
  PeerId relayId = *Multiaddr::Parse(relay->addrs().at(0))->Peer();
  for (auto _ : state) a.Run(client->Reserve(relayId));
  StopClient(a, client);
}
BENCHMARK(BM_ReservationRefreshOnJsRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FirstDeliveryThroughJsRelay(benchmark::State& state) {
  auto relay = StartRelay(state);
  if (!relay) return;
  TestNode a, runner;
  std::shared_ptr<CircuitRelayClient> client;
  auto relayed = ReserveOn(a, client, *relay);
  for (auto _ : state) state.SetIterationTime(DeliverOnceSeconds(runner, a.host().Id(), relayed));
  StopClient(a, client);
}
BENCHMARK(BM_FirstDeliveryThroughJsRelay)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FirstDeliveryDirect(benchmark::State& state) {
  TestNode a, runner;
  auto direct = a.host().ListenAddrs().at(0);
  for (auto _ : state) state.SetIterationTime(DeliverOnceSeconds(runner, a.host().Id(), direct));
}
BENCHMARK(BM_FirstDeliveryDirect)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::p2p::testing
