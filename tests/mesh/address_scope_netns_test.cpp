// What our nodes tell others about their addresses, over real sockets in a network namespace of
// the test's own (CTest starts it under `unshare -n`, see CMakeLists.txt) where every node has a
// public-looking address (203.0.113.1), a private one (10.1.0.1), a CGNAT one (100.64.0.1) and
// loopback. A peer reached on one of them learns what that place allows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "dht_node.hpp"
#include "mesh/p2p_manager.hpp"
#include "mesh/rendezvous.hpp"
#include "poll.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

using namespace std::chrono_literals;
using velto::testing::PollUntil;

constexpr char kPublic[] = "203.0.113.1";
constexpr char kPrivate[] = "10.1.0.1";
constexpr char kCgnat[] = "100.64.0.1";
constexpr char kLoopback[] = "127.0.0.1";

HostOptions OnEveryInterface() {
  HostOptions o;
  o.listenAddrs = {"/ip4/0.0.0.0/tcp/0"};
  return o;
}

// The namespace the test set up has exactly these IPv4 addresses.
bool InTheTestNamespace() {
  std::set<std::string> ips;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    ips.insert(text);
  }
  freeifaddrs(list);
  return ips == std::set<std::string>{kPublic, kPrivate, kCgnat, kLoopback};
}

// The IPs among `addrs`.
std::set<std::string> Ips(const std::vector<Multiaddr>& addrs) {
  std::set<std::string> out;
  for (const auto& a : addrs)
    if (auto tcp = a.Tcp()) out.insert(tcp->host);
  return out;
}

std::uint16_t PortOf(const std::vector<Multiaddr>& addrs) {
  for (const auto& a : addrs)
    if (auto tcp = a.Tcp()) return tcp->port;
  return 0;
}

struct Place {
  const char* via;               // the address the peer reaches us on
  std::set<std::string> learnt;  // what it may learn of ours
};

const std::vector<Place>& Places() {
  static const std::vector<Place> places{
      {kPublic, {kPublic}},
      {kPrivate, {kPublic, kPrivate, kCgnat}},
      {kCgnat, {kPublic, kPrivate, kCgnat}},
      {kLoopback, {kPublic, kPrivate, kCgnat, kLoopback}},
  };
  return places;
}

class AddressScopeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InTheTestNamespace())
      GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
  }
};

TEST_F(AddressScopeNetns, IdentifyTellsEachPeerWhatItsPlaceAllows) {
  TestNode node(OnEveryInterface());
  const std::uint16_t port = PortOf(node.io().Call([&] { return node.host().ListenAddrs(); }));
  for (const auto& place : Places()) {
    SCOPED_TRACE(place.via);
    TestNode peer;
    const auto addr = Multiaddr::Tcp(place.via, port).WithPeer(node.host().Id());
    auto conn = peer.Run(peer.host().Dial(addr));
    ASSERT_TRUE(PollUntil(
        [&] { return peer.io().Call([&] { return conn->identified.has_value(); }); }, 10s));
    EXPECT_EQ(Ips(peer.io().Call([&] { return conn->identified->ParsedListenAddrs(); })),
              place.learnt);
  }
}

TEST_F(AddressScopeNetns, ProviderRecordsCarryOnlyWhatEachPeerMayLearn) {
  const Bytes key = RendezvousKey("velto-user:carol");
  for (const auto& announcedVia : {kPublic, kPrivate}) {
    SCOPED_TRACE(announcedVia);
    DhtNode server({}, Ed25519Identity::Generate(), OnEveryInterface());
    const std::uint16_t port = PortOf(server.Info().addrs);
    P2PManagerOptions options;
    options.listenAddrs = {"/ip4/0.0.0.0/tcp/0"};
    options.mdns = false;
    options.bootstrapPeers = {
        Multiaddr::Tcp(announcedVia, port).WithPeer(server.host().Id()).ToString()};
    auto carol = NewP2PManager("carol", Ed25519Identity::Generate(), options);
    carol->Announce();
    ASSERT_TRUE(PollUntil([&] { return carol->Announcements() > 0; }, 10s));

    // What carol gave the server: what her connection's place allows.
    const auto place = std::find_if(Places().begin(), Places().end(),
                                    [&](const Place& p) { return p.via == announcedVia; });
    // Counted as announced once sent; the server stores it a moment later.
    std::optional<PeerInfo> record;
    ASSERT_TRUE(PollUntil([&] { return (record = server.FirstProvider(key)).has_value(); }, 10s));
    EXPECT_EQ(Ips(record->addrs), place->learnt);

    // What the server hands on: never more than the asker's own place allows.
    for (const auto& asker : Places()) {
      SCOPED_TRACE(asker.via);
      KadOptions client;
      client.serverMode = false;
      DhtNode lookup(client);
      const PeerInfo serverThere{server.host().Id(), {Multiaddr::Tcp(asker.via, port)}};
      ASSERT_TRUE(lookup.Run(lookup.dht().AddPeer(serverThere)));
      auto found = lookup.FirstProvider(key);
      ASSERT_TRUE(found);
      std::set<std::string> expected;
      std::set_intersection(place->learnt.begin(), place->learnt.end(), asker.learnt.begin(),
                            asker.learnt.end(), std::inserter(expected, expected.end()));
      EXPECT_EQ(Ips(found->addrs), expected);
    }
  }
}

}  // namespace
}  // namespace velto::p2p::testing
