// Discovery by mDNS between two of our nodes and a js node. Multicast must not leave the
// machine, so the test runs only inside a network namespace that has nothing but loopback
// (CTest starts it under `unshare -n`, see CMakeLists.txt).
#include <ifaddrs.h>

#include <gtest/gtest.h>

#include <set>

#include "chat/p2p/mdns_discovery.hpp"
#include "js_peer.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

constexpr char kService[] = "velto-mesh.local";

// A failed query counts as "not only loopback", so in doubt the test is skipped and nothing is
// multicast.
bool OnlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (std::string(i->ifa_name) != "lo") only = false;
  freeifaddrs(list);
  return only;
}

// Records what one of our nodes discovers.
struct Discoveries {
  // Guards peers, which the discovery callback writes while the test polls it through Has.
  std::mutex mu;
  std::map<std::string, std::vector<Multiaddr>> peers;
  bool Has(const std::string& id) {
    std::lock_guard lock(mu);
    return peers.count(id) > 0;
  }
};

// The callback keeps a reference to found, so found must outlive the running discovery; the test
// declares it first and calls Stop before it goes.
std::shared_ptr<MdnsDiscovery> StartMdns(TestNode& node, Discoveries& found) {
  return node.io().Call([&] {
    MdnsOptions options;
    options.serviceName = kService;
    options.queryInterval = std::chrono::milliseconds(500);
    // A weak pointer keeps the discovery from holding the host alive. Once the host is gone, the
    // address list is simply empty.
    std::weak_ptr<Host> host = node.host().shared_from_this();
    auto mdns = MdnsDiscovery::Create(
        node.io().executor(), node.host().Id(),
        [host] {
          auto h = host.lock();
          return h ? h->ListenAddrs() : std::vector<Multiaddr>{};
        },
        [&found](const PeerId& peer, std::vector<Multiaddr> addrs) {
          std::lock_guard lock(found.mu);
          // A later report replaces the peer's earlier addresses instead of adding to them.
          found.peers[peer.ToString()] = std::move(addrs);
        },
        options);
    mdns->Start();
    return mdns;
  });
}

// Checks at once, then every 50 ms for up to 200 rounds, about 10 s. Each call has that time to
// itself.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MeshMdns, TwoOfOursAndAJsNodeFindEachOther) {
  // Comes before any node is created, so a skipped run sends nothing.
  if (!OnlyLoopback()) GTEST_SKIP() << "needs a network namespace with only loopback";
  TestNode a, b;
  JsPeer js({"--mdns", kService});
  Discoveries foundByA, foundByB;
  auto mdnsA = StartMdns(a, foundByA);
  auto mdnsB = StartMdns(b, foundByB);

  std::string idA = a.host().Id().ToString(), idB = b.host().Id().ToString();
  EXPECT_TRUE(WaitFor([&] { return foundByA.Has(idB) && foundByA.Has(js.id()); }));
  EXPECT_TRUE(WaitFor([&] { return foundByB.Has(idA) && foundByB.Has(js.id()); }));
  // Placed after both waits, so that a node that reports itself has had time to show it.
  EXPECT_FALSE(foundByA.Has(idA));

  std::set<std::string> seenByJs;
  // The set absorbs repeated events for one peer. A null event ends the loop early, and the
  // comparison below then shows who was missing.
  while (seenByJs.size() < 2) {
    auto ev = js.WaitEvent("discovered", std::chrono::seconds(10));
    if (ev.is_null()) break;
    seenByJs.insert(ev["peer"].get<std::string>());
  }
  EXPECT_EQ(seenByJs, (std::set<std::string>{idA, idB}));

  // What was found is dialable.
  std::vector<Multiaddr> jsAddrs;
  {
    // The addresses are copied so that the lock is released before dialing; the discovery callback
    // needs the same lock.
    std::lock_guard lock(foundByA.mu);
    jsAddrs = foundByA.peers[js.id()];
  }
  ASSERT_FALSE(jsAddrs.empty());
  auto conn = a.Run(a.host().Dial(jsAddrs.at(0).WithPeer(*PeerId::Parse(js.id()))));
  EXPECT_EQ(conn->remotePeer.ToString(), js.id());

  a.io().Call([&] { mdnsA->Stop(); });
  b.io().Call([&] { mdnsB->Stop(); });
}

}  // namespace
}  // namespace velto::p2p::testing
