// What one address, one peer or one flood can take from a node: each limit against a peer that
// misbehaves in just that way, and an honest peer that must still get in.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "hostile_peer.hpp"
#include "mesh/ping_service.hpp"
#include "poll.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

using velto::testing::PollUntil;
using namespace std::chrono_literals;

std::size_t ConnectionsFrom(TestNode& node, const std::string& ip) {
  return node.io().Call([&] {
    std::size_t n = 0;
    for (const auto& c : node.host().Connections())
      if (auto t = c->remoteAddr.Tcp(); t && t->host == ip) ++n;
    return n;
  });
}

// A socket connected from `from`, kept open and silent.
std::shared_ptr<tcp::socket> Silent(IoThread& io, const std::string& from, const Multiaddr& to) {
  return io.Run([](std::string from, Multiaddr to) -> Task<std::shared_ptr<tcp::socket>> {
    co_return std::make_shared<tcp::socket>(co_await ConnectFrom(from, to));
  }(from, to));
}

HostStats Stats(TestNode& node) {
  return node.io().Call([&] { return node.host().stats(); });
}

// Sockets that connect and say nothing, from one address, keep every other peer out only if
// the handshake slots are shared by all.
// Test peers come from addresses of 127.0.0.0/8, so the limits per address are on for loopback.
HostOptions PerAddrOptions() {
  HostOptions options = TestNode::LoopbackOptions();
  options.perAddrLimitsOnLoopback = true;
  return options;
}

TEST(HostLimits, SilentSocketsFromOneAddressLeaveRoomForOthers) {
  TestNode node(PerAddrOptions()), honest;
  IoThread attacker;
  std::vector<std::shared_ptr<tcp::socket>> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(Silent(attacker, "127.0.0.2", node.Addr()));
  ASSERT_TRUE(PollUntil([&] { return Stats(node).refusedInbound >= 64 - 8; }));
  EXPECT_LE(node.io().Call([&] { return node.host().PendingInbound(); }), 8u);
  honest.Run(honest.host().Dial(node.Addr()));
  EXPECT_GT(honest.Run(PingPeer(honest.host(), node.host().Id())).count(), 0);
  attacker.Call([&] { silent.clear(); });
}

// Upgraded connections from fresh identities, all from one address and all idle.
TEST(HostLimits, UpgradedConnectionsFromOneAddressAreCappedAndOthersGetIn) {
  HostOptions options = PerAddrOptions();
  options.maxConnections = 24;
  options.maxConnectionsPerAddr = 4;
  TestNode node(options), honest;
  IoThread attacker;
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  for (int i = 0; i < 24; ++i) {
    try {
      auto up = attacker.Run(UpgradeFrom("127.0.0.3", node.Addr(), Ed25519Identity::Generate()));
      attacker.Call([&] { up.session->Start(nullptr, nullptr); });
      sessions.push_back(up.session);
    } catch (const std::exception&) {
      // Refused: the node closes the socket during or right after the handshake.
    }
  }
  ASSERT_TRUE(PollUntil([&] { return Stats(node).refusedInbound >= 20; }));
  EXPECT_EQ(ConnectionsFrom(node, "127.0.0.3"), 4u);
  honest.Run(honest.host().Dial(node.Addr()));
  EXPECT_GT(honest.Run(PingPeer(honest.host(), node.host().Id())).count(), 0);
  attacker.Call([&] {
    for (auto& s : sessions) s->Close();
    sessions.clear();
  });
}

TEST(HostLimits, IdleConnectionsOverTheHighWatermarkArePruned) {
  HostOptions options = TestNode::LoopbackOptions();
  options.connHighWater = 6;
  options.connLowWater = 4;
  options.connGracePeriod = 0ms;
  options.connTrimInterval = 100ms;
  TestNode node(options);
  IoThread peers;
  std::vector<std::shared_ptr<YamuxSession>> sessions;
  for (int i = 0; i < 8; ++i) {
    auto up = peers.Run(
        UpgradeFrom("127.0.0." + std::to_string(20 + i), node.Addr(), Ed25519Identity::Generate()));
    peers.Call([&] { up.session->Start(nullptr, nullptr); });
    sessions.push_back(up.session);
  }
  // Each time a connection takes the node past six, it drops back to four.
  ASSERT_TRUE(PollUntil([&] { return Stats(node).trimmedConnections >= 3; }));
  EXPECT_LE(node.io().Call([&] { return node.host().Connections().size(); }), 6u);
  // The pruned peers see their connection end.
  EXPECT_TRUE(PollUntil([&] {
    return peers.Call([&] {
      return std::count_if(sessions.begin(), sessions.end(), [](auto& s) { return s->closed(); });
    }) >= 3;
  }));
  peers.Call([&] {
    for (auto& s : sessions) s->Close();
    sessions.clear();
  });
}

// The same identity connecting again keeps one connection: the new one when the old is dead (a
// restart, a new network; here a peer that stopped answering), the old one while it works.
TEST(HostLimits, OneConnectionPerPeer) {
  HostOptions options = TestNode::LoopbackOptions();
  options.duplicateCheckTimeout = 300ms;
  TestNode node(options);
  IoThread peer;
  for (bool oldAnswers : {false, true}) {
    const auto identity = Ed25519Identity::Generate();
    auto count = [&] {
      return node.io().Call([&] {
        std::size_t n = 0;
        for (const auto& c : node.host().Connections()) n += c->remotePeer == identity.Id();
        return n;
      });
    };
    const auto before = Stats(node);
    std::unique_ptr<HostilePeer> silent;
    std::optional<UpgradedConnection> first;
    if (oldAnswers) {
      first = peer.Run(UpgradeFrom("127.0.0.1", node.Addr(), identity));
      peer.Call([&] { first->session->Start(nullptr, nullptr); });
    } else {
      silent = peer.Run(HostilePeer::Connect("127.0.0.1", node.Addr(), identity));
    }
    ASSERT_TRUE(PollUntil([&] { return count() == 1; }));
    auto second = peer.Run(UpgradeFrom("127.0.0.1", node.Addr(), identity));
    peer.Call([&] { second.session->Start(nullptr, nullptr); });
    ASSERT_TRUE(PollUntil([&] {
      auto now = Stats(node);
      return now.replacedConnections + now.refusedDuplicates >
             before.replacedConnections + before.refusedDuplicates;
    })) << oldAnswers;
    EXPECT_EQ(Stats(node).refusedDuplicates - before.refusedDuplicates, oldAnswers ? 1u : 0u);
    EXPECT_EQ(count(), 1u);
    if (oldAnswers) {
      EXPECT_TRUE(PollUntil([&] { return peer.Call([&] { return second.session->closed(); }); }));
      EXPECT_FALSE(peer.Call([&] { return first->session->closed(); }));
    } else {
      EXPECT_FALSE(peer.Call([&] { return second.session->closed(); }));
    }
    peer.Call([&] {
      if (first) first->session->Close();
      second.session->Close();
      if (silent) silent->Abort();
    });
  }
}

// Out of descriptors, accept fails at once every time: the listener must pause, not spin.
TEST(HostLimits, AcceptBacksOffWhenOutOfDescriptors) {
  TestNode node;
  IoThread peer;
  std::vector<std::shared_ptr<tcp::socket>> waiting;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  for (int i = 0; i < 4; ++i) waiting.push_back(Silent(peer, "127.0.0.5", node.Addr()));
  // Take every descriptor left under a lowered limit, so the accepts above fail.
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(dup(0) + 1);
  close(static_cast<int>(low.rlim_cur - 1));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  const auto before = Stats(node).acceptFailures;
  std::this_thread::sleep_for(500ms);
  const auto failures = Stats(node).acceptFailures - before;
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // 50, 100, 200 ms pauses: a handful of attempts, not a spinning loop.
  EXPECT_LE(failures, 8u);
  // Once descriptors are back, the waiting connections are taken.
  TestNode honest;
  honest.Run(honest.host().Dial(node.Addr()));
  EXPECT_GT(honest.Run(PingPeer(honest.host(), node.host().Id())).count(), 0);
  peer.Call([&] { waiting.clear(); });
}

// Many dials at once (to addresses that answer nothing) hold a few sockets, not one each.
TEST(HostLimits, ConcurrentDialsWaitForASlot) {
  HostOptions options = TestNode::LoopbackOptions();
  options.maxConcurrentDials = 4;
  options.maxQueuedDials = 8;
  options.upgradeTimeout = 2s;
  TestNode node(options);
  IoThread silent;
  auto acceptor = silent.Call([&] {
    return std::make_shared<tcp::acceptor>(silent.executor(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  });
  std::atomic<int> accepted{0};
  std::vector<tcp::socket> held;
  asio::co_spawn(
      silent.executor(),
      [&]() -> Task<> {
        while (true) {
          boost::system::error_code ec;
          auto s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          held.push_back(std::move(s));
          ++accepted;
        }
      },
      asio::detached);
  const auto port = silent.Call([&] { return acceptor->local_endpoint().port(); });
  std::atomic<int> failedAtOnce{0};
  node.io().Call([&] {
    for (int i = 0; i < 20; ++i) {
      auto addr = Multiaddr::Tcp("127.0.0.1", port).WithPeer(Ed25519Identity::Generate().Id());
      asio::co_spawn(
          node.io().executor(),
          [&failedAtOnce, addr, host = node.host().shared_from_this()]() -> Task<> {
            try {
              co_await host->Dial(addr);
            } catch (const P2PError& e) {
              if (std::string(e.what()).find("too many dials") != std::string::npos) ++failedAtOnce;
            }
          },
          asio::detached);
    }
  });
  ASSERT_TRUE(PollUntil([&] { return accepted.load() >= 4; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(failedAtOnce.load(), 8);
  silent.Call([&] {
    acceptor->close();
    held.clear();
  });
}

// A peer that opens more streams of one protocol than it is allowed gets the extra ones reset.
TEST(HostLimits, StreamsBeyondAProtocolsAllowanceAreReset) {
  HostOptions options = TestNode::LoopbackOptions();
  options.resources.peerStreamsPerProtocol[kPingProtocol] = 2;
  TestNode node(options);
  IoThread peer;
  auto hostile =
      peer.Run(HostilePeer::Connect("127.0.0.1", node.Addr(), Ed25519Identity::Generate()));
  std::vector<YamuxHeader> frames;
  peer.Run([&]() -> Task<> {
    const std::string ping = kPingProtocol;
    for (std::uint32_t id : {1u, 3u, 5u}) co_await hostile->OpenStream(id, ping);
    co_await hostile->ReadUntilClosed(500ms, &frames);
  }());
  std::set<std::uint32_t> reset;
  for (const auto& h : frames)
    if (h.flags & yamux_flag::kRst) reset.insert(h.streamId);
  EXPECT_EQ(reset, std::set<std::uint32_t>{5});
  EXPECT_EQ(Stats(node).refusedStreams, 1u);
}

}  // namespace
}  // namespace velto::p2p::testing
