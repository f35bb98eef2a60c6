// The call flow's windows on the offscreen platform: ringing, the caller giving up, a second
// caller, the duration text.
#include "app/call_windows.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <filesystem>

#include "app/velto_app.hpp"
#include "ui/call_overlay/pulse_halo.hpp"

using namespace velto::app;

namespace {

// An offer text of the right form; ringing never looks inside it.
const std::string kOffer = R"({"type":"offer","sdp":"v=0\r\nm=audio 9 RTP/AVP 0\r\n"})";

// Matches on the accessible name and on visibility, so a window that is closed but not yet deleted
// already counts as gone. Gives nullptr when no visible window carries the name.
QWidget* incomingFrom(const std::string& peer) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() &&
        w->accessibleName() == QString::fromStdString("Incoming call from " + peer))
      return w;
  return nullptr;
}

// Deferred deletions are sent by hand because processEvents alone does not run them outside an
// event loop. Five rounds are made, since handling one event may post another.
void settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

class CallWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's data. Tests
    // within one process share the path, which is why TearDown removes it.
    dir_ = std::filesystem::temp_directory_path() / ("velto-calls-" + std::to_string(::getpid()));
    AppOptions options;
    options.dataDir = dir_.string();
    options.withTray = false;
    app_ = NewVeltoApp(options);
    ASSERT_TRUE(app_);
    main_ = std::make_unique<QWidget>();
    app_->MainWindow = main_.get();
    CallFlowOptions callOptions;
    callOptions.media.loopbackOnly = true;
    flow_ = InstallCallWindows(*app_, callOptions);
  }
  void TearDown() override {
    // Windows are closed and their deletions run while the flow and the app still exist. Then the
    // app lets go of the call service before the flow, the main window and the app itself are
    // released. The main window is skipped because main_ owns it.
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
};

}  // namespace

TEST(CallDuration, MinutesAndSecondsWithMinutesGrowingPast99) {
  struct Case {
    long long seconds;
    const char* text;
  };
  // Minutes are never carried into hours: 4503 s is 75 * 60 + 3, so "75:03". At 6000 s the minutes
  // simply take a third digit.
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
  // A QPointer turns null when the halo is deleted, so the later check can accept either a deleted
  // halo or one that stands still.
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
  // There is no settle() before these checks: the pulse and the ringing entry must both be gone by
  // the time close() returns.
  EXPECT_TRUE(!halo || !halo->IsPulsing());
  EXPECT_TRUE(flow_->Ringing().empty());
}

TEST_F(CallWindows, SecondCallerIsDeclinedWhileTheFirstRings) {
  flow_->showIncomingCallDialog("bob", kOffer, DefaultCallConfiguration());
  flow_->showIncomingCallDialog("carol", kOffer, DefaultCallConfiguration());
  // Bob alone in the set shows that the second offer neither replaced the first nor was queued
  // behind it.
  EXPECT_EQ(flow_->Ringing(), std::set<std::string>{"bob"});
  EXPECT_EQ(incomingFrom("carol"), nullptr);
}

TEST_F(CallWindows, OfferBeforeTheMainWindowExistsIsIgnored) {
  // Clears only the app's pointer; main_ still owns the widget, so TearDown works as usual.
  app_->MainWindow = nullptr;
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
  // Before the connection the text is empty, not "00:00".
  EXPECT_EQ(flow_->DurationText("bob"), "") << "counting before the call connected";
  auto find = [&](const char* name) {
    for (auto* b : window->findChildren<QPushButton*>())
      if (b->accessibleName() == name) return b;
    return static_cast<QPushButton*>(nullptr);
  };
  QPushButton* mute = find("Mute");
  QPushButton* video = find("Video");
  ASSERT_TRUE(mute && video);
  mute->click();
  // The label names what the next click will do, so a muted call reads "Unmute".
  EXPECT_EQ(mute->text(), "Unmute");
  EXPECT_TRUE(flow_->Calls().isMuted("bob"));
  mute->click();
  EXPECT_EQ(mute->text(), "Mute");
  EXPECT_FALSE(flow_->Calls().isMuted("bob"));
  video->click();
  EXPECT_EQ(video->text(), "Video Off");
  video->click();
  EXPECT_EQ(video->text(), "Video On");

  window->close();
  // The entry in CallWindows is checked after the pending deletions have run. It has to go, or the
  // next openCallWindow for bob would find a window that no longer exists.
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
