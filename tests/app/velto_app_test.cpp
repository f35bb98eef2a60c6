// The application object as a whole, on the offscreen platform: the UI thread stays free while
// the link dials, posts die with the object, and friend requests that arrive before there is a
// main window.
#include "app/velto_app.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <atomic>

#include "app/window_contexts.hpp"
#include "hanging_listener.hpp"
#include "log_capture.hpp"
#include "media/audio/sound_cues.hpp"
#include "poll.hpp"
#include "qt_poll.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"
#include "vuruz_fixture.hpp"
#include "vuruz_process.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VeltoAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("velto-app");
    options_.dataDir = dir_.string();
    options_.withTray = false;
    // Closed ports keep a server that happens to run on this machine from answering in place of
    // the test's own.
    options_.loopbackEndpoint = testing::ClosedPortUrl();
    options_.secondEndpoint = testing::ClosedPortUrl();
  }
  void TearDown() override {
    // Windows are closed while the application object still exists. Deferred deletes follow its
    // end, and the directory goes last because the application keeps its data there.
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    app_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::filesystem::remove_all(dir_);
  }
  void start() {
    app_ = NewVeltoApp(options_);
    ASSERT_TRUE(app_);
    // Without the cues no test plays a sound when a message arrives.
    app_->Sounds.reset();
    app_->setUsername("ann");
  }

  std::filesystem::path dir_;
  AppOptions options_;
  std::unique_ptr<VeltoApp> app_;
};

TEST_F(VeltoAppTest, TheUiThreadKeepsRunningWhileEveryCandidateHangs) {
  testing::HangingListener custom, loopback, second;
  options_.loopbackEndpoint = loopback.url();
  options_.secondEndpoint = second.url();
  options_.handshakeTimeout = 3000ms;
  start();
  app_->session().link().setServerAddress(custom.url());
  // The gateway has no name on this machine's network; it fails on its own within the time-out.
  std::atomic<bool> dialling{true};
  app_->runInBackground([&] {
    app_->ConnectToServer("pw");
    dialling = false;
  });

  // Sends from the UI thread while the link dials: each returns at once, and the timer that
  // makes them keeps its pace.
  std::vector<Clock::time_point> ticks;
  Clock::duration longestSend{};
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ticks.push_back(Clock::now());
    protocol::VuruzMessage m;
    m.Type = "msg";
    m.Sender = "ann";
    m.Recipient = "bob";
    m.Body = "are you there?";
    const auto before = Clock::now();
    app_->SendMessage(m);
    longestSend = std::max(longestSend, Clock::now() - before);
  });
  timer.start(20);
  const auto until = Clock::now() + 3s;
  testing::PollUntilWithEvents([&] { return Clock::now() >= until; }, 4s);
  timer.stop();
  EXPECT_TRUE(dialling) << "the candidates were meant to hang for the whole watch";

  ASSERT_GE(ticks.size(), 2u);
  Clock::duration longestGap{};
  for (std::size_t i = 1; i < ticks.size(); ++i)
    longestGap = std::max(longestGap, ticks[i] - ticks[i - 1]);
  // A UI thread that waited on the dial would show a gap of a whole handshake (3 s).
  EXPECT_LT(longestGap, 1000ms);
  EXPECT_LT(longestSend, 200ms);
  app_->Disconnect();
}

class CountingLog : public ChatLog {
 public:
  void addBubble(const QString&, const QString&, bool) override { ++bubbles; }
  void refresh() override {}
  int bubbles = 0;
};

TEST_F(VeltoAppTest, WorkPostedToTheUiThreadGoesWithTheApplicationObject) {
  start();
  CountingLog log;
  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = "bob";
  m.Body = "hello";
  // The open conversation is what connects bob's messages to this log.
  app_->Conversations->open("bob", &log, nullptr);
  app_->HandleIncomingMessage(m);  // the bubble is posted to the UI thread
  // This first delivery shows that a posted bubble does reach the log. Without it, the unchanged
  // count at the end would prove nothing.
  QCoreApplication::processEvents();
  ASSERT_EQ(log.bubbles, 1);

  app_->HandleIncomingMessage(m);
  // The log is a local that outlives the application, so a post that still ran would be counted.
  app_.reset();  // before the post runs
  QCoreApplication::processEvents();
  EXPECT_EQ(log.bubbles, 1) << "a post outlived the object it was for";
}

// Signed in to a real vuruz.
class SignedInAppTest : public testing::VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    if (HasFatalFailure()) return;
    dir_ = testing::MakeTempDir("velto-app");
    options_.dataDir = dir_.string();
    options_.withTray = false;
    options_.loopbackEndpoint = testing::ClosedPortUrl();
    options_.secondEndpoint = testing::ClosedPortUrl();
    CreateAccount("ann");
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    app_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::filesystem::remove_all(dir_);
    VuruzTest::TearDown();
  }
  void start() {
    app_ = NewVeltoApp(options_);
    ASSERT_TRUE(app_);
    app_->Sounds.reset();
    app_->setUsername("ann");
    app_->session().link().setServerAddress("ws://127.0.0.1:" + std::to_string(server().Port()) +
                                            "/ws");
  }
  std::string signIn() { return app_->ConnectToServer(PasswordOf("ann")); }

  std::filesystem::path dir_;
  AppOptions options_;
  std::unique_ptr<VeltoApp> app_;
};

TEST_F(SignedInAppTest, RequestsWaitingAtSignInAreOfferedOnceTheMainWindowIsShown) {
  for (const char* name : {"bob", "carol"}) {
    CreateAccount(name);
    testing::Client c = SignIn(name, false);
    c->Send(Envelope("friend_request", name, "ann"));
    // A round trip: the search is answered after the request has been taken.
    c->Send(Envelope("search", name, "", "ann"));
    ASSERT_TRUE(c->Expect("search_results"));
  }
  start();
  std::vector<std::string> offered;
  app_->Shell.showFriendRequestDialog = [&](const std::string& n) { offered.push_back(n); };
  ASSERT_EQ(signIn(), "");
  ASSERT_TRUE(testing::PollUntilWithEvents(
      [&] { return app_->session().contacts().pendingInbound().size() == 2; }, 5s));
  QCoreApplication::processEvents();
  EXPECT_TRUE(offered.empty()) << "no main window yet";

  ShowMainWindow(*app_);
  EXPECT_EQ(offered, (std::vector<std::string>{"bob", "carol"}));
  ShowMainWindow(*app_);  // shown again (a second sign-in): nothing is offered twice
  EXPECT_EQ(offered.size(), 2u);
}

}  // namespace
}  // namespace velto::app
