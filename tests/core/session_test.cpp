// The client core on its own: a Session signed in to a real vuruz, with no QApplication and no
// Qt linked into this binary. The UI thread is the test's own thread draining a queue; sounds
// and notifications are recorded. Bob is a raw client holding his own keys.
#include "core/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "core/sign_in.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "poll.hpp"
#include "store/messages.hpp"
#include "vuruz_fixture.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

// What the session asks of the UI thread, run when the test drains it.
class UiQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // Runs what was posted until pred holds; false when it does not within the time.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return testing::PollUntil(
        [&] {
          for (;;) {
            std::function<void()> fn;
            {
              std::lock_guard lock(mu_);
              if (queue_.empty()) break;
              fn = std::move(queue_.front());
              queue_.pop_front();
            }
            fn();
          }
          return pred();
        },
        timeout);
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// The open conversations as the dispatcher sees them.
class RecordingViews : public ConversationViews {
 public:
  void showSystemLine(const std::string&, const std::string&) override {}
  void showTyping(const std::string& sender) override { typing.push_back(sender); }
  // UI thread only, like the views they stand for.
  std::vector<std::string> typing;
};

// Records what the session hands to the machine's edge.
struct Edge {
  std::mutex mu;
  std::vector<std::string> sounds;
  std::vector<std::string> notices;
  std::vector<DeliveryChanged> deliveries;
  std::vector<MessageAdded> added;

  template <class T>
  std::vector<T> copy(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }
};

class SessionTest : public testing::VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    if (HasFatalFailure()) return;
    CreateAccount("ann");
    CreateAccount("bob");
    {
      testing::Client ann = SignIn("ann", false);
      testing::Client bob = SignIn("bob", false);
      MakeFriends("ann", *ann, "bob", *bob);
    }
    dir_ = testing::MakeTempDir("velto-session");
  }
  void TearDown() override {
    session_.reset();
    std::filesystem::remove_all(dir_);
    VuruzTest::TearDown();
  }

  void open() {
    SessionOptions options;
    options.dataDir = dir_.string();
    // Only the server the test names answers.
    options.loopbackEndpoint = "ws://127.0.0.1:1/ws";
    options.secondEndpoint = "ws://127.0.0.1:1/ws";
    SessionLinks links;
    links.postToUi = [this](std::function<void()> fn) { ui_.post(std::move(fn)); };
    links.onUiThread = [this] { return std::this_thread::get_id() == uiThread_; };
    links.playSound = [this](const std::string& file) {
      std::lock_guard lock(edge_.mu);
      edge_.sounds.push_back(file);
    };
    links.notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard lock(edge_.mu);
      edge_.notices.push_back(title + ": " + body);
    };
    links.conversations = &views_;
    std::string error;
    session_ = Session::Open(options, links, error);
    ASSERT_TRUE(session_) << error;
    session_->messages().deliveryChanged.subscribeForever([this](const DeliveryChanged& e) {
      std::lock_guard lock(edge_.mu);
      edge_.deliveries.push_back(e);
    });
    session_->messages().messageAdded.subscribeForever([this](const MessageAdded& e) {
      std::lock_guard lock(edge_.mu);
      edge_.added.push_back(e);
    });
  }

  std::filesystem::path dir_;
  std::thread::id uiThread_ = std::this_thread::get_id();
  UiQueue ui_;
  RecordingViews views_;
  Edge edge_;
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, SignsInExchangesSealedMessagesAndTracksDeliveryWithoutQt) {
  open();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws";
  session_->link().setServerAddress(url);
  // The sign-in window's own flow: the account and the server are remembered for next time.
  ASSERT_EQ(SignInManually(*session_, "ann", PasswordOf("ann")), "");
  EXPECT_EQ(session_->announcedPresence(), "Online");
  EXPECT_EQ(ReadRememberedSignIn(*session_).server, url);
  // The server's friend list at sign-in restored the contact.
  ASSERT_TRUE(ui_.runUntil([&] {
    auto friends = session_->contacts().friends();
    return std::any_of(friends.begin(), friends.end(),
                       [](const FriendInfo& f) { return f.Username == "bob"; });
  }));

  // Bob comes online with his key, which the session pins; his key request is answered with ann's.
  testing::Client bob = SignIn("bob");
  ASSERT_TRUE(ui_.runUntil([&] { return session_->keys().peerKey("bob").has_value(); }));
  bob->Send(Envelope("key_request", "bob", "ann"));
  auto annPresence = bob->Expect([](const protocol::VuruzMessage& m) {
    return m.Type == "presence" && m.Sender == "ann" && m.PublicKey.size() == 32;
  });
  ASSERT_TRUE(annPresence);
  e2ee::Key annPublic{};
  std::copy(annPresence->PublicKey.begin(), annPresence->PublicKey.end(), annPublic.begin());
  const e2ee::KeyPair& bobKeys = KeyOf("bob");

  // Out: the row is written first, the envelope carries its id sealed for bob, and the server's
  // status moves exactly that row to "delivered".
  const store::StoredMessage row = session_->messages().Send("bob", "hello bob");
  ASSERT_NE(row.id, 0);
  auto out = bob->Expect("msg");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ID, row.messageId);
  EXPECT_EQ(e2ee::OpenSealedText(out->Body, annPublic, bobKeys.Private), "hello bob");
  ASSERT_TRUE(ui_.runUntil([&] {
    auto d = edge_.copy(edge_.deliveries);
    return std::any_of(d.begin(), d.end(), [&](const DeliveryChanged& e) {
      return e.row == row.id && e.state == store::SendingStatus::kDelivered;
    });
  }));

  // In: bob's sealed reply, delivered twice under one id, is one row, published once (the
  // application decides from its views whether to raise a notice); it is stored opened.
  protocol::VuruzMessage reply = Envelope("msg", "bob", "ann");
  reply.Body = e2ee::SealText("hi ann", annPublic, bobKeys.Private).text;
  reply.ID = NewMessageId();
  bob->Send(reply);
  bob->Send(reply);
  ASSERT_TRUE(ui_.runUntil([&] {
    auto a = edge_.copy(edge_.added);
    return std::any_of(a.begin(), a.end(),
                       [](const MessageAdded& e) { return e.row.body == "hi ann"; });
  }));
  // The second copy was handled too: a notice sent behind it on the same connection arrived.
  bob->Send(Envelope("typing", "bob", "ann"));
  ASSERT_TRUE(ui_.runUntil([&] { return !views_.typing.empty(); }));
  EXPECT_TRUE(edge_.copy(edge_.notices).empty());
  auto added = edge_.copy(edge_.added);
  EXPECT_EQ(std::count_if(added.begin(), added.end(),
                          [](const MessageAdded& e) { return e.row.body == "hi ann"; }),
            1);
  const auto history = store::QueryHistory(session_->db(), "bob");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].author + ": " + history[0].body, "ann: hello bob");
  EXPECT_EQ(history[1].author + ": " + history[1].body, "bob: hi ann");
  auto sounds = edge_.copy(edge_.sounds);
  for (const char* cue : {"Login.wav", "MessageIncoming.wav"})
    EXPECT_NE(std::find(sounds.begin(), sounds.end(), cue), sounds.end()) << cue;

  session_->shutdown();
  EXPECT_FALSE(session_->link().signedIn());
}

}  // namespace
}  // namespace velto::app
