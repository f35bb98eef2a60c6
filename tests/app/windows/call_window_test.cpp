// The call windows on their own context: a real store for the lines calls leave, the peers'
// window registry, no application object and no peer. Buttons and labels are found by what a
// screen reader hears.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <mutex>

#include "app/conversation_service.hpp"
#include "app/windows/call_windows.hpp"
#include "qt_poll.hpp"
#include "store/call_notes.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"

using namespace velto;
using namespace velto::app;
using velto::testing::PollUntilWithEvents;

namespace {

// An offer text of the right form; ringing never looks inside it.
const std::string kOffer = R"({"type":"offer","sdp":"v=0\r\nm=audio 9 RTP/AVP 0\r\n"})";

QString spokenName(QWidget* w) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  return iface ? iface->text(QAccessible::Name) : QString();
}

QWidget* windowNamed(const QString& name) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && spokenName(w) == name) return w;
  return nullptr;
}

bool press(QWidget* window, const QString& name) {
  if (!window) return false;
  for (auto* b : window->findChildren<QPushButton*>())
    if (spokenName(b) == name && b->isEnabled()) {
      b->click();
      return true;
    }
  return false;
}

// What the label showing `what` says, from its accessible name ("Call status: Calling...").
QString stateOf(QWidget* window, const QString& what) {
  if (!window) return {};
  for (auto* l : window->findChildren<QLabel*>())
    if (spokenName(l).startsWith(what + ": ")) return spokenName(l).mid(what.size() + 2);
  return {};
}

class CallWindowTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "call_window_test";
    static char* argv[] = {name, nullptr};
    if (!qApp) new QApplication(argc, argv);
  }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-call-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    db_ = store::Database::Open((dir_ / "main.db").string()).db;
    ASSERT_TRUE(db_);
    store::CreateSchema(*db_);
    conversations_ = std::make_unique<ConversationService>(std::chrono::milliseconds(3000));
  }

  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    for (int i = 0; i < 5; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
    }
    flow_.reset();
    conversations_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  CallWindowContext context() {
    CallWindowContext c;
    c.links.send = [this](protocol::VuruzMessage m) {
      std::lock_guard lock(sentMu_);
      sent_.push_back(m.Type);
    };
    c.links.username = [] { return std::string("alice"); };
    c.links.playSound = [](const std::string&) {};
    c.friends = [] {
      FriendInfo bob;
      bob.Username = "bob";
      bob.Status = "Online";
      return std::vector<FriendInfo>{bob};
    };
    // As the application does: the history and the open conversation.
    c.noteCall = [this](const std::string& peer, const std::string& text) {
      store::InsertCallNote(*db_, peer, text);
      conversations_->addSystemLine(peer, QString::fromStdString(text));
    };
    c.notify = [this](const std::string& title, const std::string& body) {
      notices_.push_back(title + ": " + body);
    };
    c.mayRing = [] { return true; };
    c.registry = &registry_;
    return c;
  }

  void install(std::chrono::milliseconds ringTimeout = std::chrono::seconds(45)) {
    CallFlowOptions o;
    o.media.loopbackOnly = true;
    o.endedWindowLinger = std::chrono::milliseconds(200);
    o.ringTimeout = ringTimeout;
    flow_ = std::make_shared<CallFlow>(context(), o);
  }

  int sentOfType(const std::string& type) {
    std::lock_guard lock(sentMu_);
    return int(std::count(sent_.begin(), sent_.end(), type));
  }
  std::vector<std::string> history(const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& row : store::QueryHistory(*db_, chat)) out.push_back(row.body);
    return out;
  }
  QWidget* callWindow() {
    auto it = registry_.find("bob");
    return it == registry_.end() ? nullptr : it->second.data();
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<ConversationService> conversations_;
  WindowRegistry registry_;
  std::mutex sentMu_;
  std::vector<std::string> sent_;
  std::vector<std::string> notices_;
  std::shared_ptr<CallFlow> flow_;
};

// Every way a ringing window ends: what goes to the caller and the line it leaves.
TEST_F(CallWindowTest, RingingWindowEndings) {
  struct Case {
    const char* name;
    std::function<void(CallWindowTest&, QWidget* ringing)> act;
    int rejects;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"Reject pressed",
       [](CallWindowTest&, QWidget* w) { EXPECT_TRUE(press(w, "Reject")); },
       1,
       {"Declined"},
       {}},
      {"closed", [](CallWindowTest&, QWidget* w) { w->close(); }, 1, {"Declined"}, {}},
      {"the caller gives up",
       [](CallWindowTest& t, QWidget*) { t.flow_->OnCallEnded("bob"); },
       0,
       {"Missed call from bob"},
       {"Missed call: Missed call from bob"}},
      {"nobody answers",
       [](CallWindowTest&, QWidget*) {
         EXPECT_TRUE(PollUntilWithEvents([] { return !windowNamed("Incoming call from bob"); }));
       },
       0,
       {"Missed call from bob"},
       {"Missed call: Missed call from bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sent_.clear();
    notices_.clear();
    install(std::chrono::milliseconds(300));
    flow_->OnCallOffer("bob", kOffer, DefaultCallConfiguration());
    QWidget* ringing = windowNamed("Incoming call from bob");
    ASSERT_NE(ringing, nullptr);
    c.act(*this, ringing);
    ASSERT_TRUE(PollUntilWithEvents([] { return !windowNamed("Incoming call from bob"); }));
    EXPECT_EQ(sentOfType("call_reject"), c.rejects);
    EXPECT_EQ(history("bob"), c.lines);
    EXPECT_EQ(notices_, c.notices);
    EXPECT_TRUE(flow_->Ringing().empty());
  }
}

// A call nobody answers says so, sends one "call_end", closes and leaves its line.
TEST_F(CallWindowTest, UnansweredCallSaysNoAnswer) {
  install(std::chrono::milliseconds(300));
  flow_->StartCall("bob");
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() != nullptr; }));
  EXPECT_EQ(stateOf(callWindow(), "Call status"), "Calling...");
  ASSERT_TRUE(
      PollUntilWithEvents([&] { return stateOf(callWindow(), "Call status") == "No answer"; }));
  EXPECT_EQ(sentOfType("call_end"), 1);
  EXPECT_FALSE(press(callWindow(), "Mute")) << "an ended call's controls are off";
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 1);
  EXPECT_EQ(history("bob"), std::vector<std::string>{"No answer"});
}

// End Call hangs up once; the peer hanging up gets nothing back.
TEST_F(CallWindowTest, HangingUpEitherSide) {
  install();
  flow_->StartCall("bob");
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() != nullptr; }));
  ASSERT_TRUE(press(callWindow(), "End Call"));
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 1);
  flow_->OnCallEnded("bob");  // the peer's answering "call_end" finds nothing
  EXPECT_EQ(sentOfType("call_end"), 1);

  flow_->StartCall("bob");
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() != nullptr; }));
  flow_->OnCallEnded("bob");
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 1);
  EXPECT_EQ(history("bob"), (std::vector<std::string>{"Cancelled call", "Cancelled call"}));
}

// The peer declines: the window says who, the controls go off, then it closes with its line.
TEST_F(CallWindowTest, DeclinedCallSaysWho) {
  install();
  flow_->StartCall("bob");
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() != nullptr; }));
  flow_->OnCallRejected("bob");
  EXPECT_EQ(stateOf(callWindow(), "Call status"), "bob declined the call");
  EXPECT_FALSE(press(callWindow(), "Start Video"));
  ASSERT_TRUE(PollUntilWithEvents([&] { return callWindow() == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 0);
  EXPECT_EQ(history("bob"), std::vector<std::string>{"Declined"});
}

}  // namespace
