#include "app/window_contexts.hpp"

#include "app/velto_app.hpp"
#include "app/windows/settings_window.hpp"
#include "store/call_notes.hpp"
#include "store/settings.hpp"

namespace velto::app {

namespace {
// The TURN user name and password of the built-in relay are settings; these rows override the
// defaults.
constexpr std::string_view kTurnUserSetting = "turn_username";
constexpr std::string_view kTurnPasswordSetting = "turn_password";
}  // namespace

CallWindowContext MakeCallWindowContext(VeltoApp& app) {
  CallWindowContext c;
  c.links = app.callLinks();
  c.friends = [&app] { return app.Contacts ? app.Contacts->friends() : std::vector<FriendInfo>{}; };
  if (app.DB) {
    c.mediaSettings = [&app] {
      CallMediaSettings s;
      s.microphone = ChosenMicrophone(app);
      s.echoCancellation = EchoCancellationOn(app);
      s.turnUsername = store::ReadSetting(*app.DB, kTurnUserSetting);
      s.turnPassword = store::ReadSetting(*app.DB, kTurnPasswordSetting);
      return s;
    };
  }
  c.noteCall = [&app](const std::string& peer, const std::string& text) {
    if (app.DB) store::InsertCallNote(*app.DB, peer, text);
    if (app.Conversations) app.Conversations->addSystemLine(peer, QString::fromStdString(text));
    app.Shell.refreshSidebar();
  };
  c.notify = [&app](const std::string& title, const std::string& body) { app.notify(title, body); };
  c.sessionEnded = [&app](const std::string& peer) { app.Shell.callSessionEnded(peer); };
  c.mayRing = [&app] { return !app.MainWindow.isNull(); };
  c.registry = &app.CallWindows;
  return c;
}

std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options) {
  auto flow = std::make_shared<CallFlow>(MakeCallWindowContext(app), std::move(options));
  app.SetCallService(flow);
  std::weak_ptr<CallFlow> weak = flow;
  app.Shell.startCall = [weak](const std::string& peer) {
    if (auto f = weak.lock()) f->StartCall(peer);
  };
  app.Shell.startVideoCall = [weak](const std::string& peer) {
    if (auto f = weak.lock()) f->StartCall(peer, true);
  };
  app.Shell.startEchoTest = [weak] {
    if (auto f = weak.lock()) f->showEchoCallDialog();
  };
  return flow;
}

}  // namespace velto::app
