// Our DHT nodes and js-libp2p kad-dht nodes in one network on loopback: records either side
// provides are found by the other.
#include <gtest/gtest.h>

#include <thread>

#include "dht_node.hpp"
#include "js_peer.hpp"
#include "mesh/rendezvous.hpp"

namespace velto::p2p::testing {
namespace {

KadOptions FastOptions() {
  KadOptions o;
  o.requestTimeout = std::chrono::seconds(5);
  return o;
}

PeerInfo JsInfo(const JsPeer& js) {
  PeerInfo info{*PeerId::Parse(js.id()), {}};
  for (const auto& a : js.addrs()) info.addrs.push_back(*Multiaddr::Parse(a));
  return info;
}

// js pauses its queries until its routing table has someone in it (it pings a new contact
// before adding it).
void WaitForJsTable(JsPeer& js, std::size_t atLeast) {
  for (int i = 0; i < 100; ++i) {
    auto r = js.Command({{"cmd", "kadPeers"}});
    ASSERT_TRUE(r["ok"]) << r.dump();
    if (r["size"].get<std::size_t>() >= atLeast) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "js routing table stayed below " << atLeast;
}

TEST(KadInterop, JsProvidesAndOurNodesFindIt) {
  DhtNode a(FastOptions()), b(FastOptions()), c(FastOptions());
  JsPeer js({"--kad"});
  ASSERT_TRUE(a.Run(a.dht().AddPeer(JsInfo(js))));
  ASSERT_TRUE(b.Run(b.dht().AddPeer(a.Info())));
  // a takes b in once its own identify of b's inbound connection has answered.
  for (int i = 0; i < 100 && a.TableSize() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a.TableSize(), 2u);  // js and b
  WaitForJsTable(js, 1);

  const std::string name = "velto-user:jsuser";
  auto provided = js.Command({{"cmd", "provide"}, {"name", name}});
  ASSERT_TRUE(provided["ok"]) << provided.dump();

  // c knows only a, so the record reaches it through our GET_PROVIDERS answers.
  ASSERT_TRUE(c.Run(c.dht().AddPeer(a.Info())));
  auto found = c.FirstProvider(RendezvousKey(name));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id.ToString(), js.id());
  ASSERT_FALSE(found->addrs.empty());
  // What came with the record is enough to reach the provider.
  auto conn = c.Run(c.host().Dial(found->addrs.at(0).WithPeer(found->id)));
  EXPECT_EQ(conn->remotePeer.ToString(), js.id());
}

TEST(KadInterop, WeProvideAndJsNodesFindIt) {
  DhtNode ours(FastOptions());
  JsPeer stores({"--kad"}), asks({"--kad"});
  ASSERT_TRUE(ours.Run(ours.dht().AddPeer(JsInfo(stores))));
  WaitForJsTable(stores, 1);

  const std::string name = "velto-user:ouruser";
  ours.Run(ours.dht().Provide(RendezvousKey(name)));

  // The js node our ADD_PROVIDER reached has the record itself.
  auto local = stores.Command({{"cmd", "findProviders"}, {"name", name}, {"timeoutMs", 5000}});
  ASSERT_TRUE(local["ok"]) << local.dump();
  EXPECT_EQ(local["peer"], ours.host().Id().ToString());

  // A js node that knows only us asks our server.
  auto dial = asks.Command({{"cmd", "dial"}, {"addr", ours.Addr().ToString()}});
  ASSERT_TRUE(dial["ok"]) << dial.dump();
  WaitForJsTable(asks, 1);
  auto remote = asks.Command({{"cmd", "findProviders"}, {"name", name}, {"timeoutMs", 5000}});
  ASSERT_TRUE(remote["ok"]) << remote.dump();
  EXPECT_EQ(remote["peer"], ours.host().Id().ToString());
  EXPECT_FALSE(remote["addrs"].empty());
}

}  // namespace
}  // namespace velto::p2p::testing
