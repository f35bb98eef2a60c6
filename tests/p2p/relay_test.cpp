// The circuit relay client: reservations on a js-libp2p relay and circuits through it in both
// directions, and against relays of our own that answer what a test scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/p2p/circuit_relay_client.hpp"
#include "chat/p2p/circuit_transport.hpp"
#include "chat/p2p/multistream_select.hpp"
#include "js_peer.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

// Nodes reserve a place on a relay and carry streams through it, first with js-libp2p peers driven
// by commands, then with an in-process relay that sends whatever bytes a test gives it. The usual
// path is to learn the relay's address, reserve there, take the relayed address, append the
// target's peer ID and dial that from another node. Hosts, clients and sessions belong to their
// node's loop, so the test thread reaches them through Call and Run, which wait for the result.
// Effects that arrive later, such as identify or a closed connection, are polled for with a
// deadline.
constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kAddrTtl = std::chrono::seconds(3600);

// One of our nodes with the relay client started.
class RelayClientNode {
 public:
  RelayClientNode() {
    client_ = node_.io().Call([this] {
      auto c = CircuitRelayClient::Create(node_.host().shared_from_this());
      c->Start();
      return c;
    });
  }
  ~RelayClientNode() {
    node_.io().Call([this] {
      client_->Stop();
      client_.reset();
    });
  }

  TestNode& node() { return node_; }
  Host& host() { return node_.host(); }
  const PeerId& id() { return node_.host().Id(); }
  // Call is for plain functions that read or change loop-owned state; Run is for coroutines that
  // have to be awaited there.
  template <typename F>
  auto Call(F f) {
    return node_.io().Call(std::move(f));
  }
  template <typename T>
  T Run(Task<T> task) {
    return node_.Run(std::move(task));
  }

  // Adds to what is known about the peer, so several calls build up a list of addresses in the
  // order learnt.
  void Learn(const PeerId& peer, const Multiaddr& addr) {
    Call([&] { host().peerStore().AddAddrs(peer, {addr}, kAddrTtl); });
  }
  // Reserves on the relay at `addr` and returns the relayed addresses.
  std::vector<Multiaddr> ReserveAt(const Multiaddr& addr) {
    // `addr` must end in the relay's peer ID. Reserve is given that ID alone, so the address has
    // to be in the peer store first. A refusal leaves this method as the exception Reserve throws.
    PeerId relay = *addr.Peer();
    Learn(relay, addr);
    Run(client_->Reserve(relay));
    return Call([&] { return client_->RelayedAddrs(); });
  }
  std::vector<Multiaddr> RelayedAddrs() {
    return Call([&] { return client_->RelayedAddrs(); });
  }
  CircuitRelayClient& client() { return *client_; }

 private:
  TestNode node_;
  std::shared_ptr<CircuitRelayClient> client_;
};

// Polls `pred` on the node's loop until it holds or `timeout` passes.
template <typename F>
bool Eventually(RelayClientNode& node, F pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (node.Call(pred)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Turns the outcome into text the tests can search. A call that does not throw yields "no error",
// which matches none of the expected messages, and an exception of another type is labelled so
// that it stands out in the log.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const P2PError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a P2PError: ") + e.what();
  }
  return "no error";
}

// Asks the relay itself, so it confirms the reservation independently of what the client believes.
bool HasReservation(JsPeer& relay, const PeerId& peer) {
  auto r = relay.Command({{"cmd", "reservations"}});
  for (auto& p : r["peers"])
    if (p == peer.ToString()) return true;
  return false;
}

// Relies on the js peer having printed at least one address that parses; its callers also count on
// the peer ID at its end.
Multiaddr JsAddr(const JsPeer& js) {
  return *Multiaddr::Parse(js.addrs().at(0));
}

TEST(RelayInterop, ReservesOnJsRelayAndIsReachedThroughIt) {
  JsPeer relay({"--relay-server"});
  RelayClientNode a, b;
  auto relayed = a.ReserveAt(JsAddr(relay));
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].ToString(), relay.addrs().at(0) + "/p2p-circuit");
  EXPECT_TRUE(HasReservation(relay, a.id()));
  // What identify tells others, and what the manager logs.
  auto listen = a.Call([&] { return a.host().ListenAddrs(); });
  EXPECT_NE(std::find(listen.begin(), listen.end(), relayed[0]), listen.end());

  Bytes data = Pattern(20000);
  auto conn = b.Run(b.host().Dial(relayed[0].WithPeer(a.id())));
  EXPECT_TRUE(IsCircuitAddr(conn->remoteAddr));
  EXPECT_EQ(conn->remotePeer, a.id());
  auto reply = nlohmann::json::parse(b.Run(SendToSink(b.host(), a.id(), data)));
  EXPECT_EQ(reply["size"], data.size());
  EXPECT_EQ(reply["sha256"], Sha256Hex(data));

  // A sees B itself (proved by Noise) on an inbound circuit, not the relay.
  auto inbound = a.Call([&] { return a.host().ConnectionTo(b.id()); });
  ASSERT_TRUE(inbound);
  EXPECT_FALSE(inbound->outbound);
  EXPECT_TRUE(IsCircuitAddr(inbound->remoteAddr));
}

}  // namespace
}  // namespace velto::p2p::testing
