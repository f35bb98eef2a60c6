// The server link against a real vuruz: reconnection, its end, sign-out and "kicked" standing
// it down, and a drop right after a reconnection. The dispatcher is reduced to what the link
// needs from it: the sign-in result.
#include "core/server_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "hanging_listener.hpp"
#include "log_capture.hpp"
#include "poll.hpp"
#include "protocol/envelope_types.hpp"
#include "vuruz_fixture.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ServerLinkTest : public testing::VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    if (HasFatalFailure()) return;
    CreateAccount("ann");
  }
  void TearDown() override {
    link_.reset();
    executor_.stop();
    VuruzTest::TearDown();
  }

  std::string serverUrl() { return "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws"; }

  // A link whose fallback endpoints lead nowhere, so only the server it is given answers.
  void makeLink(int attempts, std::chrono::milliseconds delay,
                std::chrono::milliseconds handshake = 3000ms) {
    ServerLinkOptions o;
    o.infra.Gateway = gateway_.empty() ? testing::ClosedPortUrl() : gateway_;
    o.loopbackEndpoint = testing::ClosedPortUrl();
    o.secondEndpoint = testing::ClosedPortUrl();
    o.handshakeTimeout = handshake;
    o.signInWait = 3000ms;
    o.reconnectAttempts = attempts;
    o.reconnectDelay = [delay](int) { return delay; };
    ServerLink::Links links;
    links.dispatch = [this](protocol::VuruzMessage m, const InboundContext& from) {
      // A sign-in the test wants refused as a busy server would, asking for a wait.
      if (m.Type == protocol::types::kAuthResult && from.auth && deferNext_.exchange(false)) {
        from.auth->postRetryAfter(std::chrono::seconds(1));
        return;
      }
      if (m.Type == protocol::types::kAuthResult && from.auth) from.auth->post(m.Status == "ok");
      if (m.Type == protocol::types::kKicked) kicks_++;
      if (onMessage_) onMessage_(m);
    };
    links.username = [] { return std::string("ann"); };
    links.storedPassword = [] { return PasswordOf("ann"); };
    links.signedIn = [this] {
      const int n = ++signIns_;
      if (onSignedIn_) onSignedIn_(n);
    };
    link_ = std::make_unique<ServerLink>(executor_, o, links);
  }

  std::string signIn() {
    std::string error = link_->ConnectToServer(PasswordOf("ann"));
    if (error.empty()) link_->enableReconnection();
    return error;
  }

  Executor executor_;
  std::unique_ptr<ServerLink> link_;
  std::string gateway_;
  std::atomic<int> signIns_{0};
  std::atomic<int> kicks_{0};
  std::atomic<bool> deferNext_{false};
  std::function<void(int)> onSignedIn_;
  std::function<void(const protocol::VuruzMessage&)> onMessage_;
};

TEST_F(ServerLinkTest, ReconnectionGivesUpAfterItsAttempts) {
  testing::LogCapture log;
  makeLink(2, 20ms);
  link_->setServerAddress(serverUrl());
  ASSERT_EQ(signIn(), "");
  ASSERT_EQ(server().Stop(), 0);
  ASSERT_TRUE(
      testing::PollUntil([&] { return log.contains("Failed to reconnect after 2 attempts"); }, 10s))
      << log.text();
  EXPECT_TRUE(testing::PollUntil([&] { return !link_->reconnecting(); }, 2s));
  EXPECT_EQ(occurrences(log.text(), "Reconnect attempt "), 2u);
  // Only a new sign-in (or the watchdog) connects again.
  ASSERT_EQ(server().Start(), "");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(link_->signedIn());
  EXPECT_EQ(signIns_, 1);
}

TEST_F(ServerLinkTest, ABusyServersWaitIsKeptAndDoesNotCountAsAFailedAttempt) {
  testing::LogCapture log;
  makeLink(1, 1500ms);  // past the restart, so the one attempt finds the server
  link_->setServerAddress(serverUrl());
  ASSERT_EQ(signIn(), "");
  deferNext_ = true;
  ASSERT_EQ(server().Stop(), 0);
  ASSERT_EQ(server().Start(), "");
  ASSERT_TRUE(testing::PollUntil([&] { return log.contains("Reconnected!"); }, 20s)) << log.text();
  EXPECT_EQ(occurrences(log.text(), "Reconnect attempt 1..."), 2u) << log.text();
  EXPECT_FALSE(log.contains("Failed to reconnect")) << log.text();
  EXPECT_EQ(signIns_, 2);
}

TEST_F(ServerLinkTest, TheWaitAfterARetryHintIsAtLeastTheHintAndSpreadAboveIt) {
  for (auto asked : {1s, 8s, 60s}) {
    auto spread = std::max<std::chrono::milliseconds>(1s, asked / 4);
    std::set<long> seen;
    for (int i = 0; i < 200; ++i) {
      auto d = RetryAfterDelay(asked);
      ASSERT_GE(d, asked);
      ASSERT_LE(d, asked + spread);
      seen.insert(static_cast<long>(d.count()));
    }
    EXPECT_GT(seen.size(), 20u) << "clients sent away together would come back together";
  }
}

TEST_F(ServerLinkTest, DisconnectCancelsAReconnectionThatIsWaiting) {
  testing::LogCapture log;
  makeLink(10, 500ms);
  link_->setServerAddress(serverUrl());
  ASSERT_EQ(signIn(), "");
  ASSERT_EQ(server().Stop(), 0);
  ASSERT_TRUE(testing::PollUntil([&] { return link_->reconnecting(); }, 5s));
  link_->Disconnect();
  EXPECT_TRUE(testing::PollUntil([&] { return !link_->reconnecting(); }, 2s));
  ASSERT_EQ(server().Start(), "");
  std::this_thread::sleep_for(800ms);  // past the attempt the procedure would have made
  EXPECT_FALSE(link_->signedIn());
  EXPECT_EQ(signIns_, 1);
  EXPECT_FALSE(log.contains("Reconnect attempt")) << log.text();
}

TEST_F(ServerLinkTest, ASignOutDuringADialNeverTurnsTheLinkBackOn) {
  testing::HangingListener hanging;
  gateway_ = serverUrl();  // reached after the hanging custom address
  makeLink(10, 10ms, 1500ms);
  link_->setServerAddress(serverUrl());
  ASSERT_EQ(signIn(), "");
  link_->setServerAddress(hanging.url());  // the next attempt dials this first and waits
  testing::LogCapture log;
  ASSERT_EQ(server().Stop(), 0);
  ASSERT_TRUE(testing::PollUntil(
      [&] { return log.contains("Attempting connection to " + hanging.url()); }, 5s));
  ASSERT_EQ(server().Start(), "");
  link_->Disconnect();                  // while the dial hangs
  std::this_thread::sleep_for(2500ms);  // the dial's time-out, and the real server after it
  EXPECT_FALSE(link_->signedIn());
  EXPECT_EQ(signIns_, 1);
  EXPECT_FALSE(link_->reconnecting());
}

TEST_F(ServerLinkTest, ADropRightAfterAReconnectionStartsAnother) {
  testing::LogCapture log;
  makeLink(10, 20ms);
  link_->setServerAddress(serverUrl());
  testing::Client rival;
  // The first reconnection is dropped before it has even returned: the same user signs in
  // elsewhere, which closes this connection.
  onSignedIn_ = [&](int n) {
    if (n != 2) return;
    rival = SignIn("ann", false);
    testing::PollUntil([&] { return occurrences(log.text(), "Connection lost:") >= 2; }, 5s);
  };
  ASSERT_EQ(signIn(), "");
  Restart();
  EXPECT_TRUE(testing::PollUntil([&] { return signIns_ >= 3; }, 10s))
      << "the drop was not noticed: " << log.text();
  EXPECT_TRUE(testing::PollUntil([&] { return link_->signedIn(); }, 5s));
}

TEST_F(ServerLinkTest, KickedEndsTheSessionWithoutReconnecting) {
  testing::LogCapture log;
  makeLink(10, 20ms);
  link_->setServerAddress(serverUrl());
  ASSERT_EQ(signIn(), "");
  // What the dispatcher does on "kicked".
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    if (testing::PollUntil([&] { return kicks_ > 0; }, 5s)) {
      link_->EndSessionKicked();
      ended = true;
    }
  });
  testing::Client rival = SignIn("ann", false);
  watcher.join();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(testing::PollUntil([&] { return log.contains("Connection lost:"); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(log.contains("Reconnect attempt")) << log.text();
  EXPECT_EQ(signIns_, 1);
}

TEST_F(ServerLinkTest, EverySendWhileNoServerAnswersGoesToTheFallbackInOrder) {
  std::mutex mu;
  std::vector<std::string> fallback;
  ServerLinkOptions o;
  o.infra.Gateway = testing::ClosedPortUrl();
  ServerLink::Links links;
  links.fallback = [&](protocol::VuruzMessage m) {
    std::lock_guard<std::mutex> lock(mu);
    fallback.push_back(m.Body);
  };
  link_ = std::make_unique<ServerLink>(executor_, o, links);
  for (const char* body : {"one", "two", "three"}) {
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Recipient = "bob";
    m.Body = body;
    link_->SendMessage(m);
    // Only the server that handed a message over can use its acknowledgement.
    protocol::VuruzMessage ack;
    ack.Type = "msg_ack";
    ack.ID = std::string(32, 'a');
    link_->SendMessage(ack);
  }
  ASSERT_TRUE(testing::PollUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return fallback.size() == 3;
  }));
  EXPECT_EQ(fallback, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ServerLinkTest, AQueuedMessageStaysOnTheServerUntilTheLinkAcknowledgesIt) {
  auto bob = NewUser("bob");
  {
    auto ann = SignIn("ann");
    MakeFriends("ann", *ann, "bob", *bob);
  }
  ASSERT_TRUE(bob->Expect("friend_status"));
  auto queueFromBob = [&](const std::string& id) {
    auto m = Envelope("msg", "bob", "ann", "queued " + id.substr(0, 1));
    m.ID = id;
    bob->Send(m);
    auto status = bob->Expect("msg_status");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->Body, "delivered_offline");
  };
  std::mutex mu;
  std::vector<std::string> got;
  std::atomic<int> answers{0};
  std::atomic<bool> acknowledge{false};
  onMessage_ = [&](const protocol::VuruzMessage& m) {
    if (m.Type == protocol::types::kSearchResults) ++answers;
    if (m.Type != protocol::types::kMsg) return;
    {
      std::lock_guard lock(mu);
      got.push_back(m.ID);
    }
    if (!acknowledge) return;
    protocol::VuruzMessage ack;
    ack.Type = std::string(protocol::types::kMsgAck);
    ack.ID = m.ID;
    link_->SendMessage(ack);
  };
  auto handOver = [&](const std::string& id) {
    makeLink(1, 20ms);
    link_->setServerAddress(serverUrl());
    ASSERT_EQ(signIn(), "");
    ASSERT_TRUE(testing::PollUntil([&] {
      std::lock_guard lock(mu);
      return !got.empty() && got.back() == id;
    }));
    // Answered only after what the link sent before it took effect.
    protocol::VuruzMessage search = Envelope("search", "ann", "", "nobody-by-this-name");
    const int before = answers;
    link_->SendMessage(search);
    ASSERT_TRUE(testing::PollUntil([&] { return answers > before; }));
    link_->Disconnect();
    link_.reset();
    // Signed out before anyone else signs in as ann.
    ASSERT_TRUE(bob->Expect("friend_status"));
  };
  const std::string first(32, '1'), second(32, '2');
  queueFromBob(first);
  // The link says it acknowledges, and did not: the server still has the message.
  handOver(first);
  auto plain = SignIn("ann", false);
  auto again = plain->Expect("msg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first);
  plain->Close();
  ASSERT_TRUE(bob->Expect("friend_status"));
  // Acknowledged: nothing comes again.
  queueFromBob(second);
  acknowledge = true;
  handOver(second);
  auto after = SignIn("ann", false);
  EXPECT_FALSE(after->Expect("msg", 500ms));
}

}  // namespace
}  // namespace velto::app
