// Two client-mode nodes on one network with no DHT server anywhere: the exchange finds the
// other node from what mDNS told about it. Multicast must not leave the machine, so the test runs
// only inside a network namespace that has nothing but loopback (CTest starts it under
// `unshare -n`, see CMakeLists.txt).
#include <gtest/gtest.h>

#include <mutex>

#include "mesh/p2p_manager.hpp"
#include "only_loopback.hpp"
#include "poll.hpp"

namespace velto::p2p {
namespace {

using namespace std::chrono_literals;

P2PManagerOptions OnTheLan() {
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.bootstrapPeers.clear();
  options.mdnsQueryInterval = 200ms;
  options.lookupTimeout = 1s;
  return options;
}

TEST(ExchangeOnTheLan, ClientModeNodesReachEachOtherThroughMdnsWithoutADht) {
  if (!velto::testing::OnlyLoopback())
    GTEST_SKIP() << "run through ctest, which gives the test a network namespace of its own";
  auto sender = NewP2PManager("sender", Ed25519Identity::Generate(), OnTheLan());
  auto receiver = NewP2PManager("receiver", Ed25519Identity::Generate(), OnTheLan());
  std::mutex mu;
  std::vector<PeerId> from;
  receiver->SetFrameHandler([&](Bytes payload, const PeerId& peer) {
    std::lock_guard lock(mu);
    from.push_back(peer);
    return payload;
  });
  receiver->SetRendezvousNames({"known to contacts"});

  std::string reply;
  EXPECT_TRUE(velto::testing::PollUntil(
      [&] {
        try {
          reply = AsString(sender->Exchange("known to contacts", receiver->Id(), AsBytes("hi")));
          return true;
        } catch (const P2PError&) {
          return false;
        }
      },
      10s));
  EXPECT_EQ(reply, "hi");
  std::lock_guard lock(mu);
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from[0], sender->Id());
  // Neither serves the DHT, so neither had anywhere to advertise.
  EXPECT_EQ(receiver->Announcements(), 0u);
  EXPECT_EQ(sender->RoutingTableSize(), 0u);
}

}  // namespace
}  // namespace velto::p2p
