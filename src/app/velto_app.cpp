#include "app/velto_app.hpp"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "app/activity_monitor.hpp"
#include "app/on_ui.hpp"
#include "common/log.hpp"
#include "media/audio/sound_cues.hpp"
#include "store/settings.hpp"
#include "ui/sprites/aero_slicer.hpp"
#include "ui/theme/application_icon.hpp"

namespace velto::app {

namespace {

// Qt allows a single application object per process, so an existing one is reused and only its
// absence creates one.
QApplication* ensureApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
  // QApplication keeps references to these for its whole life.
  static int argc = 1;
  static char name[] = "velto";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

constexpr std::chrono::milliseconds kTrayDelay{250};
// How often the rendezvous names are checked for a new day.
constexpr std::chrono::minutes kRendezvousCheck{10};

}  // namespace

VeltoApp::VeltoApp(AppOptions options) : options_(std::move(options)) {}

VeltoApp::~VeltoApp() {
  // Everything that calls back into this object from another thread stops first.
  if (session_) session_->shutdown();
  // The writes the windows asked for and the pool had not reached yet, here and in order.
  if (writes_) writes_->runLeft();
  // The application may outlive this object (tests make several): its filter must not.
  if (activityMonitor_ != nullptr) {
    if (App != nullptr) App->removeEventFilter(activityMonitor_);
    delete activityMonitor_;
  }
  // Posts still queued for this object are dropped with their receiver.
  uiContext_.reset();
  session_.reset();
  Conversations.reset();
}

SessionLinks VeltoApp::sessionLinks() {
  SessionLinks links;
  links.postToUi = [this](std::function<void()> fn) { postToUi(std::move(fn)); };
  links.onUiThread = [] { return onUiThread(); };
  links.playSound = [this](const std::string& file) { PlaySound(file); };
  links.notify = [this](const std::string& title, const std::string& body) { notify(title, body); };
  links.notifyOwnStatus = [this](const std::string& title, const std::string& text) {
    if (tray_ != nullptr) notify(title, text);
  };
  links.conversations = Conversations.get();
  links.closeCallWindow = [this](const std::string& peer) {
    auto it = CallWindows.find(peer);
    if (it == CallWindows.end()) return false;
    QPointer<QWidget> window = it->second;
    CallWindows.erase(it);
    if (window) window->close();
    return true;
  };
  links.showIncomingCall = [this](const std::string& peer, const std::string& sdp) {
    if (Shell.showIncomingCallDialog) Shell.showIncomingCallDialog(peer, sdp);
  };
  links.groupsChanged = [this] { Shell.refreshSidebar(); };
  return links;
}

void VeltoApp::subscribeToSession() {
  ContactsService& contacts = session_->contacts();
  contacts.listReloaded.subscribeForever([this] {
    onUiNow([this] {
      Shell.refreshContactList();
      Shell.refreshSidebar();
    });
  });
  contacts.entryChanged.subscribeForever([this](const std::string& user) {
    // The own presence is shown outside the rows (the home view's status).
    if (user.empty()) return onUiNow([this] { Shell.refreshSidebar(); });
    Events.post(ContactChanged{user});
  });
  contacts.discoveredChanged.subscribeForever(
      [this] { onUiNow([this] { Shell.refreshSearchResult(); }); });
  contacts.requestsWaiting.subscribeForever(
      [this] { postToUi([this] { offerFriendRequests(); }); });
  Shell.mainWindowShown.subscribeForever([this] { offerFriendRequests(); });
  Conversations->unreadChanged.subscribeForever(
      [this](const std::string& chat) { Events.post(UnreadChanged{chat}); });
  // Both through the one queue, so a row's bubble always comes before its state changes.
  MessageService& messages = session_->messages();
  messages.messageAdded.subscribeForever([this](const MessageAdded& e) { Events.post(e); });
  messages.deliveryChanged.subscribeForever([this](const DeliveryChanged& e) { Events.post(e); });
  // First of the subscribers: the conversations show the rows (the sidebar follows after).
  Events.delivered.subscribeForever([this](const UiEventBatch& batch) {
    const std::string me = username();
    for (const UiEvent& event : batch) {
      if (const auto* added = std::get_if<MessageAdded>(&event)) {
        if (auto notice = Conversations->onMessageAdded(*added, me))
          notify(notice->title, notice->text);
      } else if (const auto* state = std::get_if<DeliveryChanged>(&event)) {
        Conversations->showDelivery(state->chat, state->row, int(state->state));
      }
    }
  });
  session_->ownPresenceChanged().subscribeForever(
      [this] { postToUi([this] { Shell.ownPresenceChanged(); }); });
}

std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options) {
  auto app = std::make_unique<VeltoApp>(std::move(options));
  const AppOptions& opts = app->options();
  VeltoApp* self = app.get();

  // The GUI application, with the icon file when there is one (else the built-in icon stays).
  app->App = ensureApplication();
  app->uiContext_ = std::make_unique<QObject>();
  if (QFile::exists("assets/Icon.png")) {
    QPixmap icon("assets/Icon.png");
    if (!icon.isNull()) app->App->setWindowIcon(QIcon(icon));
  }
  // Otherwise the small pictures drawn for window and tray sizes, before the tray takes one.
  if (app->App->windowIcon().isNull())
    app->App->setWindowIcon(ui::ApplicationIcon(QStringLiteral(":/Icon-512.png")));

  // The core: the store, the services, the watchdog and the idle presence loop.
  app->Conversations = std::make_unique<ConversationService>(opts.typingIndicatorTime);
  std::string error;
  app->session_ = Session::Open(opts, app->sessionLinks(), error);
  if (!app->session_) {
    Logf("%s", error.c_str());
    return nullptr;
  }
  auto reader = store::Database::OpenReadOnly(app->session_->dbPath());
  if (!reader.db) {
    Logf("%s", reader.error.c_str());
    return nullptr;
  }
  app->ReadDB = std::move(reader.db);
  app->writes_ = std::make_unique<SerialTasks>(app->session_->executor());
  app->notifier_.setExecutor(app->session_->executor());

  // The sprite sheet; everything that draws from it copes without one.
  auto sheet = ui::NewAeroSlicer("assets/ui_master_spritesheet.png");
  if (sheet.slicer) {
    app->Slicer = sheet.slicer;
  } else {
    Logf("Failed to load spritesheet: %s", sheet.error.toStdString().c_str());
  }

  // The shared sound output; a missing sound server only silences the cues.
  app->Sounds = std::make_unique<audio::SoundCues>();
  app->Sounds->OpenOutput();

  app->subscribeToSession();

  // Activity tracking for the idle presence loop.
  app->activityMonitor_ = new ActivityMonitor(app->session_->presence(), app->App);
  app->App->installEventFilter(app->activityMonitor_);

  auto* dayCheck = new QTimer(app->uiContext_.get());
  QObject::connect(dayCheck, &QTimer::timeout,
                   [self] { self->session_->renewRendezvousIfNewDay(); });
  dayCheck->start(kRendezvousCheck);

  // The tray looks its icon up in the icon themes, which takes a while: it comes a moment
  // after the first window is on the screen rather than in the way of it.
  if (opts.withTray) {
    QTimer::singleShot(kTrayDelay, app->uiContext_.get(), [self] { self->setupTray(); });
  }
  return app;
}

void VeltoApp::writeInBackground(std::function<void()> fn) {
  writes_->post(std::move(fn));
}

void VeltoApp::postToUi(std::function<void()> fn) {
  onUi(uiContext_.get(), std::move(fn));
}

// Running inline on the UI thread means the change is visible when the call returns; from another
// thread it is only queued, so callers must not count on it having happened.
void VeltoApp::onUiNow(std::function<void()> fn) {
  if (onUiThread()) {
    fn();
  } else {
    postToUi(std::move(fn));
  }
}

void VeltoApp::offerFriendRequests() {
  if (Main.window == nullptr) return;
  for (const std::string& name : session_->contacts().takeUnoffered())
    if (Shell.showFriendRequestDialog) Shell.showFriendRequestDialog(name);
}

void ApplyStoredSettings(VeltoApp& app) {
  std::string avatar = store::ReadSetting(app.session().db(), store::setting::kAvatar);
  if (!avatar.empty()) app.AvatarPath = avatar;
  if (store::ReadSetting(app.session().db(), store::setting::kNotifySounds) == "0")
    app.Sounds->SoundEnabled = false;
  if (store::ReadSetting(app.session().db(), store::setting::kCompactMode) == "1")
    app.Main.compactMode = true;
}

void VeltoApp::updateStatus(const std::string& presence) {
  session_->contacts().updateStatus(presence);
}

void VeltoApp::setupTray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayMenu_ = new QMenu();
  trayMenu_->setTitle("Velto");
  for (const char* presence : {"Online", "Away", "Do Not Disturb", "Invisible"}) {
    std::string text = presence;
    trayMenu_->addAction(presence, [this, text] { updateStatus(text); });
  }
  trayMenu_->addSeparator();
  trayMenu_->addAction("Open Velto", [this] {
    QWidget* target = Main.window;
    if (target == nullptr && Shell.openSignIn) {
      Shell.openSignIn();
      return;
    }
    if (target != nullptr) {
      target->show();
      target->raise();
      target->activateWindow();
    }
  });
  trayMenu_->addAction("Quit", [] { QCoreApplication::quit(); });
  tray_ = new QSystemTrayIcon(App);
  // The style's stand-in is drawn only when there is no window icon to use instead.
  const QIcon fallback = !App->windowIcon().isNull()
                             ? App->windowIcon()
                             : App->style()->standardIcon(QStyle::SP_DirHomeIcon);
  QIcon icon = QIcon::fromTheme("avatar-default", fallback);
  tray_->setIcon(icon);
  tray_->setToolTip("Velto");
  tray_->setContextMenu(trayMenu_);
  tray_->show();
  notifier_.setTrayFallback(tray_);
}

void VeltoApp::ShowLoginWindow() {
  if (Shell.openSignIn) Shell.openSignIn();
}

void VeltoApp::PlaySound(const std::string& file) {
  if (soundTap_) soundTap_(file);
  if (Sounds) Sounds->PlaySound(file);
}

void VeltoApp::notify(const std::string& title, const std::string& body) {
  if (noticeTap_) noticeTap_(title, body);
  notifier_.notify(QString::fromStdString(title), QString::fromStdString(body));
}

}  // namespace velto::app
