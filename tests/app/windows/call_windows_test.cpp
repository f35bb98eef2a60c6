// The call flow's windows on the offscreen platform: ringing, the caller giving up, a second
// caller, the duration text; and whole calls between two clients in one process, each
// envelope one sends handed to the other's dispatcher, over real loopback sessions.
#include "app/windows/call_windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <filesystem>
#include <mutex>

#include "app/file_transfers.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "store/messages.hpp"
#include "ui/call_overlay/pulse_halo.hpp"

using namespace velto::app;

namespace {

// An offer text of the right form; ringing never looks inside it.
const std::string kOffer = R"({"type":"offer","sdp":"v=0\r\nm=audio 9 RTP/AVP 0\r\n"})";

QWidget* incomingFrom(const std::string& peer) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() &&
        w->accessibleName() == QString::fromStdString("Incoming call from " + peer))
      return w;
  return nullptr;
}

void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Runs the event loop until done() holds or the time is up; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

QPushButton* buttonNamed(QWidget* window, const QString& name) {
  if (!window) return nullptr;
  for (auto* b : window->findChildren<QPushButton*>())
    if (b->accessibleName() == name || b->text() == name) return b;
  return nullptr;
}

// The accessible name of the label that shows a state, found by what it starts with.
QString stateLabel(QWidget* window, const QString& what) {
  if (!window) return {};
  for (auto* l : window->findChildren<QLabel*>())
    if (l->accessibleName().startsWith(what + ": ")) return l->accessibleName();
  return {};
}

std::vector<std::string> historyOf(VeltoApp& app, const std::string& chat) {
  std::vector<std::string> out;
  for (const auto& row : velto::store::QueryHistory(app.session().db(), chat))
    out.push_back(row.author + ": " + row.body);
  return out;
}

CallFlowOptions quickOptions() {
  CallFlowOptions o;
  o.media.loopbackOnly = true;
  o.endedWindowLinger = std::chrono::milliseconds(300);
  o.camera.source = "videotestsrc is-live=true pattern=ball";
  return o;
}

class CallWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velto-calls-" + std::to_string(::getpid()));
    AppOptions options;
    options.dataDir = dir_.string();
    options.withTray = false;
    app_ = NewVeltoApp(options);
    ASSERT_TRUE(app_);
    main_ = std::make_unique<QWidget>();
    app_->Main.window = main_.get();
    app_->setUsername("alice");
    // Candidates go out from the media stack's threads.
    app_->session().setOutboundTap([this](const velto::protocol::VuruzMessage& m) {
      std::lock_guard lock(sentMu_);
      sent_.push_back(m);
    });
    app_->setSoundTap([this](const std::string& file) { sounds_.push_back(file); });
    app_->setNoticeTap([this](const std::string& title, const std::string& body) {
      notices_.push_back(title + ": " + body);
    });
    install(quickOptions());
  }
  void install(CallFlowOptions options) {
    if (flow_) app_->SetCallService(nullptr);
    flow_.reset();
    flow_ = InstallCallWindows(*app_, options);
  }
  int sentOfType(const std::string& type) {
    std::lock_guard lock(sentMu_);
    return int(
        std::count_if(sent_.begin(), sent_.end(), [&](const auto& m) { return m.Type == type; }));
  }
  QWidget* callWindow(const std::string& peer) {
    auto it = app_->CallWindows.find(peer);
    return it == app_->CallWindows.end() ? nullptr : it->second.data();
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != main_.get()) w->close();
    settle();
    app_->SetCallService(nullptr);
    flow_.reset();
    main_.reset();
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<VeltoApp> app_;
  std::unique_ptr<QWidget> main_;
  std::shared_ptr<CallFlow> flow_;
  std::mutex sentMu_;
  std::vector<velto::protocol::VuruzMessage> sent_;
  std::vector<std::string> sounds_, notices_;
};

}  // namespace

TEST(CallDuration, MinutesAndSecondsWithMinutesGrowingPast99) {
  struct Case {
    long long seconds;
    const char* text;
  };
  const Case cases[] = {{0, "00:00"},    {59, "00:59"},   {61, "01:01"},
                        {4503, "75:03"}, {5999, "99:59"}, {6000, "100:00"}};
  for (const Case& c : cases)
    EXPECT_EQ(CallFlow::FormatDuration(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
}

TEST_F(CallWindows, CallerGivingUpClosesTheRingingWindowAndStopsItsPulse) {
  flow_->showIncomingCallDialog("bob", kOffer, DefaultCallConfiguration());
  QWidget* ringing = incomingFrom("bob");
  ASSERT_NE(ringing, nullptr);
  EXPECT_EQ(ringing->windowTitle(), "Incoming Call");
  QPointer<velto::ui::PulseHalo> halo = ringing->findChild<velto::ui::PulseHalo*>();
  ASSERT_TRUE(halo);
  EXPECT_TRUE(halo->IsPulsing());
  EXPECT_EQ(flow_->Ringing(), std::set<std::string>{"bob"});

  flow_->OnCallEnded("bob");
  EXPECT_TRUE(flow_->Ringing().empty());
  EXPECT_TRUE(!halo || !halo->IsPulsing()) << "the pulse goes on after the window closed";
  settle();
  EXPECT_EQ(incomingFrom("bob"), nullptr);
}

TEST_F(CallWindows, ClosingTheRingingWindowAnyWayStopsThePulse) {
  flow_->showIncomingCallDialog("bob", kOffer, DefaultCallConfiguration());
  QWidget* ringing = incomingFrom("bob");
  ASSERT_NE(ringing, nullptr);
  QPointer<velto::ui::PulseHalo> halo = ringing->findChild<velto::ui::PulseHalo*>();
  ringing->close();  // the window's own close control
  EXPECT_TRUE(!halo || !halo->IsPulsing());
  EXPECT_TRUE(flow_->Ringing().empty());
}

TEST_F(CallWindows, SecondCallerIsDeclinedWhileTheFirstRings) {
  flow_->showIncomingCallDialog("bob", kOffer, DefaultCallConfiguration());
  flow_->showIncomingCallDialog("carol", kOffer, DefaultCallConfiguration());
  EXPECT_EQ(flow_->Ringing(), std::set<std::string>{"bob"});
  EXPECT_EQ(incomingFrom("carol"), nullptr);
}

TEST_F(CallWindows, OfferBeforeTheMainWindowExistsIsIgnored) {
  app_->Main.window = nullptr;
  flow_->showIncomingCallDialog("bob", kOffer, DefaultCallConfiguration());
  EXPECT_TRUE(flow_->Ringing().empty());
  EXPECT_EQ(incomingFrom("bob"), nullptr);
}

TEST_F(CallWindows, CallWindowShowsCallingUntilConnectedAndItsButtonsToggle) {
  flow_->openCallWindow("bob", "Calling...");
  settle();
  ASSERT_TRUE(app_->CallWindows.count("bob"));
  QWidget* window = app_->CallWindows["bob"];
  EXPECT_EQ(window->windowTitle(), "Call: bob");
  EXPECT_EQ(flow_->StatusText("bob"), "Calling...");
  EXPECT_EQ(flow_->DurationText("bob"), "") << "counting before the call connected";
  auto find = [&](const char* name) {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->accessibleName() == name) return b;
    return static_cast<QPushButton*>(nullptr);
  };
  QPushButton* mute = find("Mute");
  QPushButton* video = find("Start Video");
  ASSERT_TRUE(mute && video);
  mute->click();
  EXPECT_EQ(mute->text(), "Unmute");
  EXPECT_TRUE(flow_->Calls().isMuted("bob"));
  mute->click();
  EXPECT_EQ(mute->text(), "Mute");
  EXPECT_FALSE(flow_->Calls().isMuted("bob"));
  // The label says what pressing does; the camera runs only between the presses.
  EXPECT_FALSE(flow_->CameraOn("bob")) << "a call starts as a voice call";
  video->click();
  EXPECT_EQ(video->text(), "Stop Video");
  EXPECT_EQ(video->accessibleName(), "Stop Video");
  EXPECT_TRUE(flow_->CameraOn("bob"));
  video->click();
  EXPECT_EQ(video->text(), "Start Video");
  EXPECT_FALSE(flow_->CameraOn("bob"));
  video->click();  // a second start gets a fresh camera
  EXPECT_TRUE(flow_->CameraOn("bob"));

  window->close();
  settle();
  EXPECT_EQ(app_->CallWindows.count("bob"), 0u);
  flow_->openCallWindow("bob", "Calling...");  // a new window after the old one went
  EXPECT_EQ(app_->CallWindows.count("bob"), 1u);
}

// A renewed connection is taken only for a call in progress: from anyone else it neither rings
// nor opens a window.
TEST_F(CallWindows, RenewedConnectionWithoutACallRingsNothing) {
  flow_->OnCallRestart("bob", kOffer);
  settle();
  EXPECT_TRUE(flow_->Ringing().empty());
  EXPECT_EQ(incomingFrom("bob"), nullptr);
  EXPECT_EQ(app_->CallWindows.count("bob"), 0u);
  EXPECT_FALSE(flow_->Calls().HasSession("bob"));
}

TEST_F(CallWindows, AVoiceCallLeavesTheCameraOffAndAVideoCallStartsIt) {
  for (bool video : {false, true}) {
    SCOPED_TRACE(video);
    flow_->StartCall("bob", video);
    ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") != nullptr; }));
    EXPECT_EQ(flow_->CameraOn("bob"), video);
    EXPECT_TRUE(buttonNamed(callWindow("bob"), video ? "Stop Video" : "Start Video"));
    callWindow("bob")->close();
    settle();
  }
}

TEST_F(CallWindows, EndCallSendsOneCallEndAndAPeerHangingUpGetsNoneBack) {
  flow_->openCallWindow("bob", "Connecting...");
  ASSERT_TRUE(callWindow("bob"));
  buttonNamed(callWindow("bob"), "End Call")->click();
  settle();
  EXPECT_EQ(sentOfType("call_end"), 1);
  EXPECT_EQ(callWindow("bob"), nullptr);

  {
    std::lock_guard lock(sentMu_);
    sent_.clear();
  }
  flow_->openCallWindow("bob", "Connecting...");
  velto::protocol::VuruzMessage end;
  end.Type = "call_end";
  end.Sender = "bob";
  app_->HandleIncomingMessage(end);
  ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 0) << "the hang-up echoed back to the peer";
}

TEST_F(CallWindows, StatusDurationAndEchoLabelsExposeTheirText) {
  flow_->openCallWindow("bob", "Calling...");
  EXPECT_EQ(stateLabel(callWindow("bob"), "Call status"), "Call status: Calling...");
  flow_->OnCallRejected("bob");
  EXPECT_EQ(stateLabel(callWindow("bob"), "Call status"), "Call status: bob declined the call");

  auto echo = quickOptions();
  echo.echoGreeting = std::chrono::milliseconds(50);
  install(echo);
  flow_->showEchoCallDialog();
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->accessibleName() == "Velto Echo Service") window = w;
  ASSERT_TRUE(window);
  EXPECT_EQ(stateLabel(window, "Echo status"), "Echo status: Connected...");
  ASSERT_TRUE(pumpUntil([&] { return flow_->EchoStatus() != "Connected..."; }));
  EXPECT_EQ(stateLabel(window, "Echo status"),
            QString::fromStdString("Echo status: " + flow_->EchoStatus()));
}

TEST_F(CallWindows, DeclinedCallSaysWhoDeclinedThenClosesAndLeavesALine) {
  flow_->openCallWindow("bob", "Calling...");
  velto::protocol::VuruzMessage reject;
  reject.Type = "call_reject";
  reject.Sender = "bob";
  app_->HandleIncomingMessage(reject);
  ASSERT_TRUE(pumpUntil([&] { return flow_->StatusText("bob") == "bob declined the call"; }));
  EXPECT_TRUE(callWindow("bob")) << "closed before it said why";
  ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") == nullptr; }));
  EXPECT_EQ(historyOf(*app_, "bob"), std::vector<std::string>{"system: Declined"});
}

// The server names no peer: the error goes to the call still waiting for its answer.
TEST_F(CallWindows, ServerErrorsShowInTheWaitingCallWindowWhichCloses) {
  for (const std::string error : {"bob is offline", "Only contacts can be called"}) {
    SCOPED_TRACE(error);
    flow_->StartCall("bob");
    ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") != nullptr; }));
    ASSERT_EQ(flow_->StatusText("bob"), "Calling...");
    velto::protocol::VuruzMessage m;
    m.Type = "call_error";
    m.Error = error;
    app_->HandleIncomingMessage(m);
    ASSERT_TRUE(pumpUntil([&] { return flow_->StatusText("bob") == error; }));
    ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") == nullptr; }));
    EXPECT_EQ(historyOf(*app_, "bob").back(), "system: Call failed: " + error);
  }
}

TEST_F(CallWindows, UnansweredCallEndsWithNoAnswer) {
  auto options = quickOptions();
  options.ringTimeout = std::chrono::milliseconds(300);
  install(options);
  flow_->StartCall("bob");
  ASSERT_TRUE(pumpUntil([&] { return flow_->StatusText("bob") == "No answer"; }));
  EXPECT_EQ(sentOfType("call_end"), 1);
  ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") == nullptr; }));
  EXPECT_EQ(sentOfType("call_end"), 1) << "closing the ended window hung up again";
  EXPECT_EQ(historyOf(*app_, "bob"), std::vector<std::string>{"system: No answer"});
}

TEST_F(CallWindows, RingingThatEndsUnansweredIsAMissedCallAndRingsOnce) {
  auto options = quickOptions();
  options.ringTimeout = std::chrono::milliseconds(300);
  install(options);
  velto::protocol::VuruzMessage offer;
  offer.Type = "call_offer";
  offer.Sender = "bob";
  offer.SDP = kOffer;
  // Nobody answers; then a caller who gives up while it rings.
  app_->HandleIncomingMessage(offer);
  ASSERT_TRUE(pumpUntil([&] { return !flow_->Ringing().empty(); }));
  EXPECT_EQ(std::count(sounds_.begin(), sounds_.end(), "CallIncoming.wav"), 1);
  ASSERT_TRUE(pumpUntil([&] { return flow_->Ringing().empty(); }));
  offer.Sender = "carol";
  app_->HandleIncomingMessage(offer);
  ASSERT_TRUE(pumpUntil([&] { return !flow_->Ringing().empty(); }));
  velto::protocol::VuruzMessage end;
  end.Type = "call_end";
  end.Sender = "carol";
  app_->HandleIncomingMessage(end);
  ASSERT_TRUE(pumpUntil([&] { return flow_->Ringing().empty(); }));
  EXPECT_EQ(historyOf(*app_, "bob"), std::vector<std::string>{"system: Missed call from bob"});
  EXPECT_EQ(historyOf(*app_, "carol"), std::vector<std::string>{"system: Missed call from carol"});
  EXPECT_EQ(notices_, (std::vector<std::string>{"Missed call: Missed call from bob",
                                                "Missed call: Missed call from carol"}));
  EXPECT_EQ(sentOfType("call_reject"), 0);
}

// A machine without the media module: the call window says why and goes; nothing is sent.
TEST_F(CallWindows, ACallThatCannotStartSaysWhyInItsWindow) {
  auto options = quickOptions();
  options.mediaModule = []() -> const velto::webrtc::LoadedMediaModule& {
    static const velto::webrtc::LoadedMediaModule missing{nullptr,
                                                          "calls unavailable: no media module"};
    return missing;
  };
  install(options);
  flow_->StartCall("bob");
  ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") != nullptr; }));
  EXPECT_EQ(flow_->StatusText("bob"),
            "Could not start the call: calls unavailable: no media module");
  ASSERT_TRUE(pumpUntil([&] { return callWindow("bob") == nullptr; }));
  EXPECT_EQ(sentOfType("call_offer") + sentOfType("call_end"), 0);
  EXPECT_TRUE(historyOf(*app_, "bob").empty());
}

TEST_F(CallWindows, AnOfferThatCannotBeAnsweredSaysWhyInTheRingingWindow) {
  flow_->showIncomingCallDialog("bob", "not an offer", DefaultCallConfiguration());
  QWidget* ringing = incomingFrom("bob");
  ASSERT_TRUE(ringing);
  buttonNamed(ringing, "Answer")->click();
  ASSERT_TRUE(pumpUntil([&] {
    return stateLabel(ringing, "Call status").startsWith("Call status: Could not answer: ");
  })) << stateLabel(ringing, "Call status").toStdString();
  EXPECT_EQ(flow_->Ringing(), std::set<std::string>{"bob"}) << "the window stays to try again";
  EXPECT_EQ(sentOfType("call_answer"), 0);
}

TEST_F(CallWindows, AFileOnlySessionEndsWhenIdleOrWhenTheServerCannotDeliverIt) {
  auto options = quickOptions();
  options.fileSessionIdle = std::chrono::milliseconds(300);
  install(options);
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"idle", [] {}},
      {"undeliverable",
       [this] {
         velto::protocol::VuruzMessage m;
         m.Type = "call_error";
         m.Error = "bob is offline";
         app_->HandleIncomingMessage(m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(sentMu_);
      sent_.clear();
    }
    std::string error = "not done";
    flow_->OpenDataSession("bob", [&](const std::string& e) { error = e; });
    ASSERT_TRUE(pumpUntil([&] { return error != "not done"; }));
    ASSERT_EQ(error, "");
    EXPECT_TRUE(flow_->HasFileSession("bob"));
    c.act();
    ASSERT_TRUE(pumpUntil([&] { return !flow_->HasFileSession("bob"); }));
    EXPECT_EQ(sentOfType("call_end"), 1);
    ASSERT_TRUE(pumpUntil([&] { return !flow_->Calls().HasSession("bob"); }));
  }
}

// ---- two clients ----

namespace {

struct Client {
  std::filesystem::path dir;
  std::unique_ptr<VeltoApp> app;
  std::unique_ptr<QWidget> main;
  std::shared_ptr<CallFlow> flow;
  std::unique_ptr<FileTransfers> files;
  std::mutex sentMu;  // candidates go out from the media stack's threads
  std::vector<velto::protocol::VuruzMessage> sent;
  std::vector<std::string> sounds;
  int sentOfType(const std::string& type) {
    std::lock_guard lock(sentMu);
    return int(
        std::count_if(sent.begin(), sent.end(), [&](const auto& m) { return m.Type == type; }));
  }
  QWidget* window(const std::string& peer) {
    auto it = app->CallWindows.find(peer);
    return it == app->CallWindows.end() ? nullptr : it->second.data();
  }
};

class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [c, name] : {std::pair{&alice_, "alice"}, std::pair{&bob_, "bob"}}) {
      c->dir = std::filesystem::temp_directory_path() /
               ("velto-call-pair-" + std::string(name) + std::to_string(::getpid()));
      AppOptions options;
      options.dataDir = c->dir.string();
      options.withTray = false;
      c->app = NewVeltoApp(options);
      ASSERT_TRUE(c->app);
      c->app->setUsername(name);
      c->main = std::make_unique<QWidget>();
      c->app->Main.window = c->main.get();
      c->app->setSoundTap([c](const std::string& file) { c->sounds.push_back(file); });
    }
    // What one sends reaches the other's dispatcher, as the server would carry it.
    for (auto [from, to] : {std::pair{&alice_, &bob_}, std::pair{&bob_, &alice_}})
      from->app->session().setOutboundTap([from, to](const velto::protocol::VuruzMessage& m) {
        {
          std::lock_guard lock(from->sentMu);
          from->sent.push_back(m);
        }
        QMetaObject::invokeMethod(
            qApp, [to, m] { to->app->HandleIncomingMessage(m); }, Qt::QueuedConnection);
      });
  }
  void install(CallFlowOptions options) {
    for (Client* c : {&alice_, &bob_}) {
      c->flow = InstallCallWindows(*c->app, options);
      c->files = InstallFileTransfers(*c->app, *c->flow);
    }
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != alice_.main.get() && w != bob_.main.get()) w->close();
    settle();
    // The sessions go first, so nothing sends any more; then what is still queued is delivered
    // while both clients exist.
    for (Client* c : {&alice_, &bob_}) c->app->SetCallService(nullptr);
    for (Client* c : {&alice_, &bob_}) {
      c->files.reset();
      c->flow.reset();
    }
    for (Client* c : {&alice_, &bob_}) c->app->session().setOutboundTap(nullptr);
    settle();
    for (Client* c : {&alice_, &bob_}) {
      c->main.reset();
      c->app.reset();
      std::filesystem::remove_all(c->dir);
    }
  }

  Client alice_, bob_;
};

}  // namespace

TEST_F(TwoClients, VoiceCallConnectsTheCameraWaitsForVideoAndOneHangUpEndsBoth) {
  install(quickOptions());
  alice_.flow->StartCall("bob");
  ASSERT_TRUE(pumpUntil([&] { return !bob_.flow->Ringing().empty(); }));
  EXPECT_EQ(std::count(bob_.sounds.begin(), bob_.sounds.end(), "CallIncoming.wav"), 1)
      << "one ring per ringing";
  EXPECT_FALSE(alice_.flow->CameraOn("bob")) << "the voice call started the camera";
  buttonNamed(incomingFrom("alice"), "Answer")->click();
  ASSERT_TRUE(pumpUntil([&] {
    return alice_.flow->StatusText("bob") == "Connected P2P" &&
           bob_.flow->StatusText("alice") == "Connected P2P";
  })) << alice_.flow->StatusText("bob")
      << " / " << bob_.flow->StatusText("alice");
  EXPECT_EQ(stateLabel(bob_.window("alice"), "Call status"), "Call status: Connected P2P");
  EXPECT_TRUE(stateLabel(bob_.window("alice"), "Call duration").startsWith("Call duration: 00:0"));
  EXPECT_FALSE(alice_.flow->CameraOn("bob"));
  EXPECT_FALSE(bob_.flow->CameraOn("alice"));
  EXPECT_TRUE(buttonNamed(bob_.window("alice"), "Start Video")) << "the callee's Video button";

  // Alice's pictures reach bob and nothing covers them.
  QWidget* bobsCover = nullptr;
  for (auto* w : bob_.window("alice")->findChildren<QWidget*>())
    if (w->accessibleName() == "alice's picture") bobsCover = w;
  ASSERT_TRUE(bobsCover);
  EXPECT_TRUE(bobsCover->isVisibleTo(bob_.window("alice")));
  buttonNamed(alice_.window("bob"), "Start Video")->click();
  EXPECT_TRUE(alice_.flow->CameraOn("bob"));
  EXPECT_TRUE(pumpUntil([&] { return !bobsCover->isVisibleTo(bob_.window("alice")); }))
      << "the avatar still covers the remote picture";

  bob_.sounds.clear();
  buttonNamed(alice_.window("bob"), "End Call")->click();
  ASSERT_TRUE(pumpUntil([&] { return bob_.window("alice") == nullptr; }));
  settle();
  EXPECT_EQ(alice_.sentOfType("call_end"), 1);
  EXPECT_EQ(bob_.sentOfType("call_end"), 0);
  EXPECT_EQ(std::count(bob_.sounds.begin(), bob_.sounds.end(), "CallHangup.wav"), 1);
  for (auto [c, peer] : {std::pair{&alice_, "bob"}, std::pair{&bob_, "alice"}}) {
    const auto lines = historyOf(*c->app, peer);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("system: Call, 0:0", 0), 0u) << lines[0];
  }
}

TEST_F(TwoClients, DeclineAndGivingUpLeaveTheirLinesOnBothSides) {
  install(quickOptions());
  alice_.flow->StartCall("bob");
  ASSERT_TRUE(pumpUntil([&] { return !bob_.flow->Ringing().empty(); }));
  buttonNamed(incomingFrom("alice"), "Reject")->click();
  ASSERT_TRUE(pumpUntil([&] { return alice_.flow->StatusText("bob") == "bob declined the call"; }));
  ASSERT_TRUE(pumpUntil([&] { return alice_.window("bob") == nullptr; }));

  alice_.flow->StartCall("bob");
  ASSERT_TRUE(pumpUntil([&] { return !bob_.flow->Ringing().empty(); }));
  alice_.window("bob")->close();
  ASSERT_TRUE(pumpUntil([&] { return bob_.flow->Ringing().empty(); }));
  settle();
  EXPECT_EQ(historyOf(*alice_.app, "bob"),
            (std::vector<std::string>{"system: Declined", "system: Cancelled call"}));
  EXPECT_EQ(historyOf(*bob_.app, "alice"),
            (std::vector<std::string>{"system: Declined", "system: Missed call from alice"}));
}
