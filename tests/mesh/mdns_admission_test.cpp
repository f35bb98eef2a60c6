// What an mDNS answer must be for its peer to be reported: who may send it, which of the
// addresses it names are kept, and how often anything is reported.
#include "mesh/mdns_admission.hpp"

#include <gtest/gtest.h>

namespace velto::p2p {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ip::address Ip(const char* text) {
  return ip::make_address(text);
}

// A host on a home network and a VPN, with loopback and a ULA prefix.
std::vector<LocalNetwork> HomeNetworks() {
  return {{Ip("127.0.0.1"), 8},
          {Ip("192.168.1.20"), 24},
          {Ip("10.8.0.2"), 24},
          {Ip("::1"), 128},
          {Ip("fd00:1::20"), 64}};
}

Multiaddr Addr(const char* text) {
  return *Multiaddr::Parse(text);
}

TEST(MeshMdnsAdmission, OnlyLoopbackOrPrivateSourcesOnOurOwnNetworksAreHeard) {
  MdnsAdmission admission;
  admission.SetLocalNetworks(HomeNetworks());
  const struct {
    const char* source;
    bool heard;
  } cases[] = {
      {"127.0.0.1", true},       {"127.0.0.66", true},   {"192.168.1.7", true},
      {"10.8.0.9", true},        {"192.168.2.7", false},  // private, but not a network of ours
      {"172.16.0.1", false},     {"8.8.8.8", false},     {"203.0.113.9", false},
      {"169.254.3.3", false},    {"::1", true},          {"fd00:1::7", true},
      {"fd00:2::7", false},      {"2001:db8::1", false}, {"::ffff:192.168.1.7", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admission.SourceAllowed(Ip(c.source)), c.heard) << c.source;
}

TEST(MeshMdnsAdmission, OnlyPrivateTcpAddressesOnTheSendersNetworkAreKept) {
  MdnsAdmission admission;
  admission.SetLocalNetworks(HomeNetworks());
  const std::vector<Multiaddr> named = {
      Addr("/ip4/192.168.1.7/tcp/4001"),  // the sender's own network
      Addr("/ip4/192.168.1.7/tcp/4001"),  // named twice
      Addr("/ip4/127.0.0.1/tcp/4001"),    // loopback: ours, not the sender's
      Addr("/ip4/8.8.8.8/tcp/4001"),      // public
      Addr("/ip4/10.8.0.5/tcp/4001"),     // private, on another of our networks
      Addr("/ip4/172.17.0.1/tcp/4001"),   // private, on none of ours
      Addr("/ip4/192.168.1.8/tcp/0"),     // no port
      Addr("/ip4/192.168.1.9/udp/4001/quic-v1"),
      Addr("/dns4/printer.local/tcp/4001"),
      Addr("/ip4/192.168.1.10/tcp/4001/p2p-circuit"),
      Addr("/ip6/fd00:1::7/tcp/4001"),  // on our IPv6 network
      Addr("/ip6/fe80::1/tcp/4001"),    // link-local: no interface to dial it on
      Addr("/ip6/2001:db8::7/tcp/4001"),
  };
  const std::vector<Multiaddr> fromLan = {Addr("/ip4/192.168.1.7/tcp/4001"),
                                          Addr("/ip6/fd00:1::7/tcp/4001")};
  EXPECT_EQ(admission.UsableAddrs(Ip("192.168.1.7"), named), fromLan);
  // A node on this machine may name loopback and any of this host's networks.
  const std::vector<Multiaddr> fromLoopback = {
      Addr("/ip4/192.168.1.7/tcp/4001"), Addr("/ip4/127.0.0.1/tcp/4001"),
      Addr("/ip4/10.8.0.5/tcp/4001"), Addr("/ip6/fd00:1::7/tcp/4001")};
  EXPECT_EQ(admission.UsableAddrs(Ip("127.0.0.1"), named), fromLoopback);

  std::vector<Multiaddr> many;
  for (int port = 1; port <= 50; ++port)
    many.push_back(Multiaddr::Tcp("192.168.1.7", static_cast<std::uint16_t>(port)));
  EXPECT_EQ(admission.UsableAddrs(Ip("192.168.1.7"), many).size(), MdnsLimits{}.maxAddrsPerPeer);
}

TEST(MeshMdnsAdmission, AnswersAreRateLimitedPerSourceAndOverall) {
  MdnsLimits limits;
  limits.sourceBurst = 3;
  limits.sourceRefill = 1s;
  limits.totalBurst = 5;
  limits.totalRefill = 1s;
  limits.maxSources = 2;
  MdnsAdmission admission(limits);
  const auto t0 = MdnsAdmission::Clock::now();
  const auto a = Ip("192.168.1.7"), b = Ip("192.168.1.8"), c = Ip("192.168.1.9");

  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += admission.TakeAnswer(a, t0);
  EXPECT_EQ(taken, 3) << "a source's burst";
  EXPECT_TRUE(admission.TakeAnswer(a, t0 + 1s)) << "refilled after its period";
  EXPECT_FALSE(admission.TakeAnswer(a, t0 + 1s));

  // b has its own burst, but only what is left of the overall one.
  taken = 0;
  for (int i = 0; i < 10; ++i) taken += admission.TakeAnswer(b, t0 + 1s);
  EXPECT_EQ(taken, 2);
  // A third source pushes out the oldest, whose record starts afresh.
  EXPECT_TRUE(admission.TakeAnswer(c, t0 + 2s));
}

TEST(MeshMdnsAdmission, APeerIsReportedOncePerIntervalAndFewPeersPerSource) {
  MdnsLimits limits;
  limits.peerReportInterval = 60s;
  limits.maxReportedPeers = 6;
  limits.maxPeersPerSource = 4;
  MdnsAdmission admission(limits);
  const auto t0 = MdnsAdmission::Clock::now();
  const auto hostile = Ip("192.168.1.66"), honest = Ip("192.168.1.7"), other = Ip("192.168.1.8");

  EXPECT_TRUE(admission.TakeReport("peer-a", honest, t0));
  EXPECT_FALSE(admission.TakeReport("peer-a", honest, t0 + 1s)) << "already reported";
  EXPECT_FALSE(admission.TakeReport("peer-a", other, t0 + 59s)) << "whoever names it";

  int fromHostile = 0;
  for (int i = 0; i < 1000; ++i)
    fromHostile += admission.TakeReport("fake-" + std::to_string(i), hostile, t0 + 2s);
  EXPECT_EQ(fromHostile, 4);
  EXPECT_TRUE(admission.TakeReport("peer-b", other, t0 + 3s));
  EXPECT_FALSE(admission.TakeReport("peer-c", other, t0 + 3s)) << "every place is taken";

  // After the interval each place is free again, and peer-a may be reported anew.
  EXPECT_TRUE(admission.TakeReport("peer-a", honest, t0 + 60s));
  EXPECT_TRUE(admission.TakeReport("peer-c", other, t0 + 62s));
}

}  // namespace
}  // namespace velto::p2p
