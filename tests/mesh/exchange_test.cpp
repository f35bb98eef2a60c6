// Managers on loopback around a DHT server: Exchange reaches only the node it names (an impostor
// announcing the same rendezvous gets nothing), client-mode nodes stay out of routing tables
// yet provide and look up, and the legacy protocol is served only when asked for.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dht_node.hpp"
#include "mesh/p2p_manager.hpp"
#include "mesh/rendezvous.hpp"
#include "poll.hpp"
#include "test_node.hpp"

namespace velto::p2p {
namespace {

using namespace std::chrono_literals;
using velto::testing::PollUntil;

P2PManagerOptions ClientOf(const std::string& bootstrap) {
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.mdns = false;
  options.bootstrapPeers = {bootstrap};
  options.lookupTimeout = 2s;
  return options;
}

struct Frames {
  std::mutex mu;
  std::vector<std::pair<std::string, PeerId>> seen;
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Records every frame and answers "ack:" + the payload's first 16 bytes.
std::shared_ptr<Frames> Acknowledging(P2PManager& node) {
  auto frames = std::make_shared<Frames>();
  node.SetFrameHandler([frames](Bytes payload, const PeerId& from) {
    std::lock_guard lock(frames->mu);
    frames->seen.emplace_back(AsString(payload), from);
    const std::string reply = "ack:" + AsString(payload).substr(0, 16);
    return Bytes(reply.begin(), reply.end());
  });
  return frames;
}

// The node that was dialled registers the connection a moment after the dialler has it: until
// then an exchange finds no way to the dialler. Waits for that, then returns the first error
// other than "not found" ("" when the exchange went through).
std::string ExchangeOnceConnected(P2PManager& sender, const PeerId& to,
                                  const std::string& payload) {
  const std::string notFound = "mesh node " + to.ToString() + " not found";
  std::string error = notFound;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       error == notFound && std::chrono::steady_clock::now() < until;) {
    try {
      sender.Exchange("unused", to, AsBytes(payload));
      error.clear();
    } catch (const P2PError& e) {
      error = e.what();
    }
  }
  return error;
}

class AroundADhtServer : public ::testing::Test {
 protected:
  std::unique_ptr<P2PManager> Client(const std::string& user) {
    return NewP2PManager(user, Ed25519Identity::Generate(), ClientOf(server_.Addr().ToString()));
  }
  static bool Announced(P2PManager& node) {
    return PollUntil([&] { return node.Announcements() > 0; }, 10s);
  }

  testing::DhtNode server_;
};

TEST_F(AroundADhtServer, ExchangeReachesOnlyTheExpectedNodeNeverAnImpostor) {
  const std::string rendezvous = "a secret only contacts know";
  auto sender = Client("sender");
  auto target = Client("target");
  auto impostor = Client("impostor");
  auto atTarget = Acknowledging(*target);
  auto atImpostor = Acknowledging(*impostor);

  // Only the impostor has announced: it must not get the message in the target's stead.
  impostor->SetRendezvousNames({rendezvous});
  ASSERT_TRUE(Announced(*impostor));
  try {
    sender->Exchange(rendezvous, target->Id(), AsBytes("hello"));
    FAIL() << "a provider that is not the target was taken for it";
  } catch (const P2PError& e) {
    EXPECT_EQ(std::string(e.what()), "mesh node " + target->Id().ToString() + " not found");
  }
  EXPECT_EQ(atImpostor->count(), 0u);

  // Both announce now; the target answers, and only it.
  target->SetRendezvousNames({rendezvous});
  ASSERT_TRUE(Announced(*target));
  EXPECT_EQ(AsString(sender->Exchange(rendezvous, target->Id(), AsBytes("hello"))), "ack:hello");
  // Again over the connection that is now open.
  EXPECT_EQ(AsString(sender->Exchange(rendezvous, target->Id(), AsBytes("again"))), "ack:again");
  {
    std::lock_guard lock(atTarget->mu);
    ASSERT_EQ(atTarget->seen.size(), 2u);
    EXPECT_EQ(atTarget->seen[0].first, "hello");
    EXPECT_EQ(atTarget->seen[0].second, sender->Id());
  }
  EXPECT_EQ(atImpostor->count(), 0u);
  // As large a frame as the Vuruz carries.
  const std::string large(kSignalFrameLimit, 'x');
  EXPECT_EQ(AsString(sender->Exchange(rendezvous, target->Id(), AsBytes(large))),
            "ack:" + large.substr(0, 16));
  std::lock_guard lock(atTarget->mu);
  EXPECT_EQ(atTarget->seen.back().first, large);
}

TEST(DhtMode, ClientModeNodesStayOutOfRoutingTablesButStillProvideAndLookUp) {
  struct Case {
    bool serverMode;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.serverMode);
    testing::DhtNode server;
    P2PManagerOptions options = ClientOf(server.Addr().ToString());
    options.dhtServerMode = c.serverMode;
    auto node = NewP2PManager("node", Ed25519Identity::Generate(), options);
    node->Announce();
    ASSERT_TRUE(PollUntil([&] { return node->Announcements() > 0; }, 10s));
    // It uses the server either way.
    EXPECT_EQ(node->RoutingTableSize(), 1u);
    EXPECT_TRUE(server.FirstProvider(RendezvousKey("velto-user:node")));

    const PeerId id = node->Id();
    auto listed = server.Call([&] {
      auto conn = server.host().ConnectionTo(id);
      const auto& protocols = conn->identified->protocols;
      return std::find(protocols.begin(), protocols.end(), kKadProtocol) != protocols.end();
    });
    EXPECT_EQ(listed, c.serverMode);
    EXPECT_EQ(server.TableSize(), c.serverMode ? 1u : 0u);
    bool serves = true;
    try {
      server.Run([](Host& host, PeerId id) -> Task<> {
        const std::vector<std::string> protocols(1, kKadProtocol);
        auto stream = co_await host.NewStream(id, protocols);
        stream->Reset();
      }(server.host(), id));
    } catch (const P2PError&) {
      serves = false;
    }
    EXPECT_EQ(serves, c.serverMode);
  }
}

TEST(LegacySignal, ServedOnlyWhenAskedForAndTheSenderIsNamed) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy);
    P2PManagerOptions options;
    options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
    options.mdns = false;
    options.bootstrapPeers.clear();
    options.legacySignal = legacy;
    auto receiver = NewP2PManager("receiver", Ed25519Identity::Generate(), options);
    std::mutex mu;
    std::vector<PeerId> from;
    receiver->SetStreamHandler([&](Bytes, const PeerId& peer) {
      std::lock_guard lock(mu);
      from.push_back(peer);
    });
    testing::TestNode sender;
    sender.Run(sender.host().Dial(receiver->ListenAddrs().at(0).WithPeer(receiver->Id())));
    // Beyond the old one-read limit of 8192 bytes.
    const Bytes envelope = testing::Pattern(20000);
    if (!legacy) {
      EXPECT_THROW(sender.Run(SendSignal(sender.host(), receiver->Id(), envelope)), P2PError);
    } else {
      sender.Run(SendSignal(sender.host(), receiver->Id(), envelope));
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(from.size(), legacy ? 1u : 0u);
    if (legacy) EXPECT_EQ(from[0], sender.host().Id());
  }
}

// A burst to one node all arrives although the receiver reads at most kSignalStreamsPerPeer of
// one peer's streams at once: the first frame holds the receiver's loop while the rest are sent,
// so any sent side by side would find the limit taken and be refused.
TEST(ExchangeBurst, EverySendOfABurstToOneNodeArrivesUnderTheReceiversStreamLimit) {
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.mdns = false;
  options.bootstrapPeers.clear();
  auto sender = NewP2PManager("sender", Ed25519Identity::Generate(), options);
  testing::TestNode receiver;
  auto frames = std::make_shared<Frames>();
  receiver.io().Call([&] {
    ServeFrames(receiver.host(), [frames](Bytes payload, const PeerId& from) {
      std::size_t before = 0;
      {
        std::lock_guard lock(frames->mu);
        before = frames->seen.size();
        frames->seen.emplace_back(AsString(payload), from);
      }
      if (before == 0) std::this_thread::sleep_for(500ms);
      return payload;
    });
  });
  // It dialled us, as after a mesh card: the frames go over that open connection.
  receiver.Run(receiver.host().Dial(sender->ListenAddrs().at(0).WithPeer(sender->Id())));
  const PeerId to = receiver.host().Id();
  ASSERT_EQ(ExchangeOnceConnected(*sender, to, "hello"), "");
  {
    std::lock_guard lock(frames->mu);
    frames->seen.clear();
  }

  constexpr std::size_t kBurst = 4 * kSignalStreamsPerPeer;
  std::vector<std::string> replies(kBurst), errors(kBurst);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kBurst; ++i)
    senders.emplace_back([&, i] {
      if (i > 0) std::this_thread::sleep_for(100ms);  // while the first holds the receiver
      try {
        replies[i] =
            AsString(sender->Exchange("unused", to, AsBytes("frame " + std::to_string(i))));
      } catch (const P2PError& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : senders) t.join();
  for (std::size_t i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(replies[i], "frame " + std::to_string(i));
  }
  EXPECT_EQ(frames->count(), kBurst);
}

// The caller (the core's executor) is held no longer than the send time-out by a node that
// takes the frame and never answers, nor is the next one waiting its turn behind it, and the
// manager can go while that stream still hangs.
TEST(ExchangeDeadline, ASilentNodeHoldsTheCallerOnlyUntilTheSendTimeOut) {
  P2PManagerOptions options;
  options.listenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  options.mdns = false;
  options.bootstrapPeers.clear();
  options.sendTimeout = 300ms;
  auto sender = NewP2PManager("sender", Ed25519Identity::Generate(), options);
  testing::TestNode silent;
  silent.io().Call([&] {
    silent.host().SetStreamHandler(kSignalProtocolV2, [](std::shared_ptr<MuxedStream> s) -> Task<> {
      asio::steady_timer never(co_await asio::this_coro::executor, 30s);
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      s->Reset();
    });
  });
  // It dialled us: the exchange goes over that open connection.
  silent.Run(silent.host().Dial(sender->ListenAddrs().at(0).WithPeer(sender->Id())));
  const std::string noAnswer = "no answer from " + silent.host().Id().ToString();
  EXPECT_EQ(ExchangeOnceConnected(*sender, silent.host().Id(), "anyone?"), noAnswer);
  // The next waits for that stream, which still hangs, no longer than its own time-out.
  const auto start = std::chrono::steady_clock::now();
  try {
    sender->Exchange("unused", silent.host().Id(), AsBytes("still there?"));
    FAIL() << "a silent node answered";
  } catch (const P2PError& e) {
    EXPECT_EQ(std::string(e.what()), noAnswer);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sender.reset();
}

}  // namespace
}  // namespace velto::p2p
