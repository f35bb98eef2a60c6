/*
 * Gives each window a bundle of callbacks into the application object and fills the Shell commands
 * that open windows. The Make functions return these bundles by value; their lambdas hold app by
 * reference and look up the user name, avatar or main window at the moment of the call, so a
 * long-open window sees later changes. The VeltoApp must therefore outlive the contexts made from
 * it. The Install functions connect the two sides: the window modules reach one another through
 * app.Shell, and most of its commands stay empty until their installer has run. Conversations and
 * ReadDB are dereferenced here, so the application object has to be fully built first.
 */
#include "app/window_contexts.hpp"

#include "app/settings_actions.hpp"
#include "app/shell_actions.hpp"
#include "app/update_check.hpp"
#include "app/velto_app.hpp"
#include "app/windows/about_windows.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/main_window.hpp"
#include "common/log.hpp"
#include "core/sign_in.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "media/audio/sound_cues.hpp"
#include "sentinel/sentinel.hpp"
#include "store/call_notes.hpp"
#include "store/key_pins.hpp"
#include "store/settings.hpp"
#include "ui/sidebar/sidebar.hpp"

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
  c.friends = [&app] { return app.session().contacts().friends(); };
  // Read afresh at each call, so a changed microphone or relay row counts the next time settings
  // are asked for. The TURN values are passed on just as read; no default is filled in here.
  c.mediaSettings = [&app] {
    CallMediaSettings s;
    s.microphone = ChosenMicrophone(app);
    s.echoCancellation = EchoCancellationOn(app);
    s.turnUsername = store::ReadSetting(app.session().db(), kTurnUserSetting);
    s.turnPassword = store::ReadSetting(app.session().db(), kTurnPasswordSetting);
    return s;
  };
  c.noteCall = [&app](const std::string& peer, const std::string& text) {
    // The row is inserted before the sidebar refresh, so a refresh that reads the store can
    // already find the note.
    store::InsertCallNote(app.session().db(), peer, text);
    if (app.Conversations) app.Conversations->addSystemLine(peer, QString::fromStdString(text));
    app.Shell.refreshSidebar();
  };
  c.notify = [&app](const std::string& title, const std::string& body) { app.notify(title, body); };
  c.sessionEnded = [&app](const std::string& peer) { app.Shell.callSessionEnded(peer); };
  // Main.window is a QPointer and turns null by itself when the widget is destroyed, so the answer
  // is true only while a main window exists.
  c.mayRing = [&app] { return !app.Main.window.isNull(); };
  // The application's own map, not a copy: the session's closeCallWindow link finds a window here
  // by its peer, closes it and erases the entry. A call window missing from the map cannot be
  // closed that way.
  c.registry = &app.CallWindows;
  return c;
}

std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options) {
  auto flow = std::make_shared<CallFlow>(MakeCallWindowContext(app), std::move(options));
  app.SetCallService(flow);
  // The Shell commands hold the flow weakly, so they do not keep it alive. Once its last owner
  // lets go, lock() gives null and the commands do nothing.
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

void forgetPeerKey(VeltoApp& app, const std::string& peer) {
  // peer is copied because the task runs after the caller has returned. The reference to app still
  // holds for a task left at shutdown: the destructor runs the remaining writes before it resets
  // the session.
  app.writeInBackground([&app, peer] {
    // The stored pin goes first. If that fails, the early return leaves the key in memory too, so
    // the two do not drift apart and the old key stays in use.
    const std::string error = store::DeletePin(app.session().db(), peer);
    if (!error.empty()) {
      Logf("[Sovereign] Could not forget the key of %s: %s", peer.c_str(), error.c_str());
      return;
    }
    Logf("[Sovereign] Forgot the pinned key of %s at the user's request", peer.c_str());
    // Nothing more is sealed with the old key; the next key that arrives is pinned afresh.
    app.session().keys().dropPeerKey(peer);
    // Asked last, when both the stored pin and the key in memory are gone, so the answer is not
    // met by the old key.
    app.session().keys().requestPeerKey(peer);
  });
}

ContactDialogContext MakeContactDialogContext(VeltoApp& app) {
  // The main window is fetched at each call; data() gives null when it does not exist, so the
  // dialogs must cope without a parent.
  ContactDialogContext c{app.session().contacts(), [&app] { return app.Main.window.data(); }};
  c.writeInBackground = [&app](std::function<void()> fn) { app.writeInBackground(std::move(fn)); };
  return c;
}

GroupDialogContext MakeGroupDialogContext(VeltoApp& app) {
  GroupDialogContext c;
  c.friends = [&app] { return app.session().contacts().friends(); };
  c.username = [&app] { return app.username(); };
  c.send = [&app](protocol::VuruzMessage m) { app.SendMessage(std::move(m)); };
  c.mainWindow = [&app] { return app.Main.window.data(); };
  return c;
}

ProfileWindowContext MakeProfileWindowContext(VeltoApp& app) {
  ProfileWindowContext c{app.session().db(), app.OpenWindows};
  c.username = [&app] { return app.username(); };
  c.meshPeerId = [&app] { return app.session().meshPeerId(); };
  c.avatarPath = [&app] { return app.AvatarPath; };
  // Changes only the mood held in memory. Storing it is a separate step, for which the window has
  // writeInBackground.
  c.setMood = [&app](const std::string& mood) { app.Main.mood = mood; };
  c.writeInBackground = [&app](std::function<void()> fn) { app.writeInBackground(std::move(fn)); };
  c.send = [&app](protocol::VuruzMessage m) { app.SendMessage(std::move(m)); };
  c.profileChanged = [&app] { app.Shell.refreshSidebar(); };
  return c;
}

namespace {
// A shell command, looked up when it runs: the module that provides it may come later.
std::function<void()> command(std::function<void()> ShellHooks::*which, VeltoApp& app) {
  // The lambda keeps which member to call, not its present value. For example, a menu entry made
  // for showGroupDialog before InstallChatWindows does nothing when chosen; the same entry opens
  // the dialog once that has run.
  return [which, &app] {
    if (const auto& fn = app.Shell.*which) fn();
  };
}
}  // namespace

MainMenuContext MakeMainMenuContext(VeltoApp& app) {
  MainMenuContext c;
  c.signOut = [&app] { SignOut(app); };
  c.addContact = command(&ShellHooks::showAddContactDialog, app);
  c.newGroup = command(&ShellHooks::showGroupDialog, app);
  c.showContacts = [&app] {
    // There may be no sidebar at the moment, in which case the menu entry does nothing.
    if (ui::VeltoSidebar* sidebar = CurrentSidebar(app.Main))
      sidebar->ShowTab(ui::VeltoSidebar::kContactsTab);
  };
  c.showRecent = [&app] {
    if (ui::VeltoSidebar* sidebar = CurrentSidebar(app.Main))
      sidebar->ShowTab(ui::VeltoSidebar::kRecentTab);
  };
  c.compactMode = [&app] { return app.Main.compactMode; };
  c.toggleCompactView = [&app] { toggleCompactView(app); };
  c.splitMode = [&app] { return app.Main.splitMode; };
  c.toggleSplitMode = [&app] { app.Main.splitMode = !app.Main.splitMode; };
  c.showSettings = command(&ShellHooks::showSettingsWindow, app);
  c.checkForUpdates = command(&ShellHooks::checkForUpdates, app);
  c.showAbout = command(&ShellHooks::showAboutDialog, app);
  return c;
}

LoginWindowContext MakeLoginWindowContext(VeltoApp& app) {
  LoginWindowContext c;
  c.signIn = [&app](const std::string& user, const std::string& password) {
    return SignInManually(app.session(), user, password);
  };
  c.remembered = [&app] { return ReadRememberedSignIn(app.session()); };
  c.signInAutomatically = [&app](const RememberedSignIn& remembered) {
    return SignInAutomatically(app.session(), remembered);
  };
  c.registerAccount = [&app](const RegistrationForm& form) {
    return RegisterAccount(app.session(), form);
  };
  c.submitCode = [&app](const std::string& user, const std::string& code) {
    SubmitVerificationCode(app.session(), user, code);
  };
  c.gateway = [&app] { return app.session().infra().Gateway; };
  // Plain executor work, without the order among tasks that writeInBackground keeps. Widgets
  // belong to the UI thread, so results have to come back through postToUi.
  c.runInBackground = [&app](std::function<void()> fn) { app.runInBackground(std::move(fn)); };
  c.postToUi = [&app](std::function<void()> fn) { app.postToUi(std::move(fn)); };
  return c;
}

SettingsWindowContext MakeSettingsWindowContext(VeltoApp& app) {
  SettingsWindowContext c{app.OpenWindows};
  c.mainWindow = [&app] { return app.Main.window.data(); };
  // Builds a new snapshot at each call; a window that keeps one does not follow later changes.
  c.current = [&app] {
    SettingsValues v;
    v.server = app.serverAddress();
    v.soundEnabled = app.Sounds ? app.Sounds->SoundEnabled.load() : true;
    // Only the exact text "1" counts as on; "0" and "true" both read as off. ReadDB is the UI
    // thread's read-only connection.
    v.meshDhtServer = store::ReadSetting(*app.ReadDB, store::setting::kMeshDhtServer) == "1";
    // The field and its row go by different names: meshPublicName is stored under
    // kMeshLegacySignal.
    v.meshPublicName = store::ReadSetting(*app.ReadDB, store::setting::kMeshLegacySignal) == "1";
    v.microphone = ChosenMicrophone(app);
    v.echoCancellation = EchoCancellationOn(app);
    return v;
  };
  c.save = [&app](const std::string& server, bool sound) { SaveSettings(app, server, sound); };
  c.saveMesh = [&app](bool dhtServer, bool publicName) {
    SaveMeshSettings(app, dhtServer, publicName);
  };
  c.chooseMicrophone = [&app](const std::string& device) { return ChooseMicrophone(app, device); };
  c.chooseEchoCancellation = [&app](bool on) { ChooseEchoCancellation(app, on); };
  c.diagnosticReport = [&app] { return app.session().sentinel().GetDiagnosticSummaries(); };
  c.runInBackground = [&app](std::function<void()> fn) { app.runInBackground(std::move(fn)); };
  c.postToUi = [&app](std::function<void()> fn) { app.postToUi(std::move(fn)); };
  c.playSound = [&app](const std::string& file) { app.PlaySound(file); };
  return c;
}

void InstallProfileAndSettings(VeltoApp& app) {
  app.Shell.showSettingsWindow = [&app] { showSettingsWindow(MakeSettingsWindowContext(app)); };
  app.Shell.showProfileWindow = [&app] { ShowMyProfileWindow(MakeProfileWindowContext(app)); };
  app.Shell.showAboutDialog = [] { showAboutDialog(); };
  app.Shell.showCreditDialog = [&app] {
    ShowBuyCreditDialog([&app] { return app.session().infra().API; });
  };
  // Returns at once, so the UI thread can call it: the requests, each limited to 10000 ms by the
  // default options, run on a task.
  app.Shell.checkForUpdates = [&app] { CheckForUpdates(app); };
}

ChatWindowContext MakeChatWindowContext(VeltoApp& app) {
  ChatWindowContext c{app.session().messages(), *app.Conversations, *app.ReadDB};
  c.username = [&app] { return app.username(); };
  c.send = [&app](protocol::VuruzMessage m) { app.SendMessage(std::move(m)); };
  c.ownFingerprint = [&app] {
    auto own = app.ownKeys();
    // An empty text means that there are no own keys yet.
    return own ? e2ee::Fingerprint(own->Public) : std::string();
  };
  c.forgetKey = [&app](const std::string& peer) { forgetPeerKey(app, peer); };
  c.serverAddress = [&app] { return app.serverAddress(); };
  c.slicer = [&app] { return app.Slicer; };
  c.writeInBackground = [&app](std::function<void()> fn) { app.writeInBackground(std::move(fn)); };
  c.prepareMedia = [&app] {
    if (auto calls = app.callService()) calls->PrepareMedia();
  };
  c.startCall = [&app](const std::string& peer) {
    // Checked at the click, since the calls module may be installed after this context is made;
    // calling an empty std::function would throw.
    if (app.Shell.startCall) app.Shell.startCall(peer);
  };
  c.startVideoCall = [&app](const std::string& peer) {
    if (app.Shell.startVideoCall) app.Shell.startVideoCall(peer);
  };
  c.startEchoTest = [&app] {
    if (app.Shell.startEchoTest) app.Shell.startEchoTest();
  };
  c.sendFile = [&app](const std::string& peer, const std::string& path) {
    // The text returned is the outcome shown to the caller. With no sendFile command installed,
    // peer "bob" gives "no open DataChannel to bob" instead of an exception.
    return app.Shell.sendFile ? app.Shell.sendFile(peer, path) : "no open DataChannel to " + peer;
  };
  c.dialogParent = [&app] { return app.Main.window.data(); };
  c.contentHost = [&app] { return app.Main.contentStack.data(); };
  c.windows = &app.OpenWindows;
  return c;
}

void InstallChatWindows(VeltoApp& app, ChatWindowOptions options) {
  // options is copied into the command, so later openings use the values given at installation,
  // while the context is built anew each time.
  app.Shell.openChat = [&app, options](const std::string& name) {
    handleChatOpen(MakeChatWindowContext(app), name, options);
  };
  app.Shell.openChatWindow = [&app, options](const std::string& name) {
    handleChatWindowOpen(MakeChatWindowContext(app), name, options);
  };
  app.Shell.showGroupDialog = [&app, options] {
    showNewGroupDialog(MakeGroupDialogContext(app), options.send);
  };
}

MainWindowContext MakeMainWindowContext(VeltoApp& app) {
  MainWindowContext c{
      app.session().contacts(), *app.Conversations, *app.ReadDB, app.Main, app.Events, app.Shell};
  c.username = [&app] { return app.username(); };
  c.avatarPath = [&app] { return app.AvatarPath; };
  c.slicer = [&app] { return app.Slicer; };
  c.announcedPresence = [&app] { return app.announcedPresence(); };
  c.send = [&app](protocol::VuruzMessage m) { app.SendMessage(std::move(m)); };
  c.search = [&app](const std::string& text) { app.handleSearch(text); };
  c.playSound = [&app](const std::string& file) { app.PlaySound(file); };
  // The menu and dialog contexts are made on request, not stored inside this one.
  c.menu = [&app] { return MakeMainMenuContext(app); };
  c.contactDialogs = [&app] { return MakeContactDialogContext(app); };
  return c;
}

HomeViewContext MakeHomeViewContext(VeltoApp& app) {
  // Two connections to the same file: the session's own, which can write and belongs with
  // writeInBackground, and the read-only one for the UI thread.
  HomeViewContext c{app.session().db(), *app.ReadDB, app.Main, app.Shell};
  c.username = [&app] { return app.username(); };
  c.presence = [&app] { return app.session().presence().status(); };
  c.slicer = [&app] { return app.Slicer; };
  c.send = [&app](protocol::VuruzMessage m) { app.SendMessage(std::move(m)); };
  c.writeInBackground = [&app](std::function<void()> fn) { app.writeInBackground(std::move(fn)); };
  // The panel needs the wider main window context, which is built only when a panel is asked for.
  c.onlineNowPanel = [&app] { return NewOnlineNowPanel(MakeMainWindowContext(app)); };
  return c;
}

void InstallMainWindow(VeltoApp& app) {
  // Not a recursion: the argument's type picks the overload that takes a MainWindowContext. The
  // two functions below work the same way.
  InstallMainWindow(MakeMainWindowContext(app));
}

void InstallHomeView(VeltoApp& app) {
  InstallHomeView(MakeHomeViewContext(app));
}

void ShowMainWindow(VeltoApp& app) {
  ShowMainWindow(MakeMainWindowContext(app));
}

}  // namespace velto::app
