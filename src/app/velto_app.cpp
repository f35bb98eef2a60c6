#include "app/velto_app.hpp"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "app/activity_monitor.hpp"
#include "app/on_ui.hpp"
#include "chat/audio/sound_cues.hpp"
#include "common/log.hpp"
#include "crypto/keystore/private_key_protector.hpp"
#include "net/ws_connection.hpp"
#include "sentinel/sentinel.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "ui/sprites/aero_slicer.hpp"

namespace velto::app {

namespace {

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

QApplication* ensureApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
  // QApplication keeps references to these for its whole life.
  static int argc = 1;
  static char name[] = "velto";
  static char* argv[] = {name, nullptr};
  return new QApplication(argc, argv);
}

}  // namespace

VeltoApp::VeltoApp(AppOptions options) : options_(std::move(options)) {}

VeltoApp::~VeltoApp() {
  // Stop the background tasks that call back into this object before its fields go.
  idleLoop_.reset();
  // The application may outlive this object (tests make several): its filter must not.
  if (activityMonitor_ != nullptr) {
    if (App != nullptr) App->removeEventFilter(activityMonitor_);
    delete activityMonitor_;
  }
  reconnectEnabled_ = false;
  if (Sentinel) Sentinel->Disarm();
  Sentinel.reset();
  std::shared_ptr<net::WsConnection> conn;
  {
    std::lock_guard<std::mutex> lock(ConnMu);
    conn = std::move(Conn);
  }
  if (conn) conn->Close();
}

std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options) {
  auto app = std::make_unique<VeltoApp>(std::move(options));
  const AppOptions& opts = app->options();

  // 1-2. The GUI application and its icon (the built-in one stays when the file is missing).
  app->App = ensureApplication();
  if (QFile::exists("assets/Icon.png")) {
    QPixmap icon("assets/Icon.png");
    if (!icon.isNull()) app->App->setWindowIcon(QIcon(icon));
  }

  // 3-5. The store in ~/.private_velto; only a database that cannot be opened is fatal.
  std::string dir = opts.dataDir.empty() ? homeDirectory() + "/.private_velto" : opts.dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0755);
  auto opened = store::Database::Open(dir + "/main.db");
  if (!opened.db) {
    Logf("%s", opened.error.c_str());
    return nullptr;
  }
  app->DB = std::move(opened.db);
  store::CreateSchema(*app->DB);
  keystore::ProtectorOptions protectorOptions = keystore::DefaultProtectorOptions();
  protectorOptions.keyFile = dir + "/wrapping.key";
  app->KeyProtector = std::make_unique<keystore::PrivateKeyProtector>(protectorOptions);

  // 8. The watchdog.
  sentinel::SentinelOptions sentinelOptions;
  sentinelOptions.watchPeriod = opts.watchPeriod;
  sentinelOptions.staleAfter = opts.staleAfter;
  VeltoApp* self = app.get();
  app->Sentinel = std::make_unique<sentinel::Sentinel>(
      [self](const std::string& issue) { self->notifyIssue(issue); }, sentinelOptions);

  // 9. The sprite sheet; everything that draws from it copes without one.
  auto sheet = ui::NewAeroSlicer("assets/ui_master_spritesheet.png");
  if (sheet.slicer) {
    app->Slicer = sheet.slicer;
  } else {
    Logf("Failed to load spritesheet: %s", sheet.error.toStdString().c_str());
  }

  // 11. The shared sound output; a missing sound server only silences the cues.
  app->Sounds = std::make_unique<audio::SoundCues>();
  app->Sounds->OpenOutput();

  // 12-13. Activity tracking and the idle presence loop.
  app->Presence.touch(PresenceState::Clock::now());
  app->activityMonitor_ = new ActivityMonitor(app->Presence, app->App);
  app->App->installEventFilter(app->activityMonitor_);
  app->idleLoop_ = std::make_unique<IdlePresenceLoop>(
      app->Presence,
      [self](const std::string& presence) {
        protocol::VuruzMessage m;
        m.Type = "status_update";
        m.Sender = self->username();
        m.Body = presence;
        self->SendMessage(std::move(m));
      },
      opts.idlePeriod, opts.idleLimit);

  // 14. The tray.
  if (opts.withTray) app->setupTray();
  return app;
}

void ApplyStoredSettings(VeltoApp& app) {
  std::string avatar = store::ReadSetting(*app.DB, store::setting::kAvatar);
  if (!avatar.empty()) app.AvatarPath = avatar;
  if (store::ReadSetting(*app.DB, store::setting::kNotifySounds) == "0")
    app.Sounds->SoundEnabled = false;
  if (store::ReadSetting(*app.DB, store::setting::kCompactMode) == "1") app.CompactMode = true;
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
    QWidget* target = MainWindow;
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
  QIcon icon =
      QIcon::fromTheme("avatar-default", App->style()->standardIcon(QStyle::SP_DirHomeIcon));
  if (!App->windowIcon().isNull()) icon = QIcon::fromTheme("avatar-default", App->windowIcon());
  tray_->setIcon(icon);
  tray_->setToolTip("Velto");
  tray_->setContextMenu(trayMenu_);
  tray_->show();
  Notifier.setTrayFallback(tray_);
}

void VeltoApp::ShowLoginWindow() {
  if (Shell.openSignIn) Shell.openSignIn();
}

void VeltoApp::PlaySound(const std::string& file) {
  if (Sounds) Sounds->PlaySound(file);
}

void VeltoApp::notify(const std::string& title, const std::string& body) {
  Notifier.notify(QString::fromStdString(title), QString::fromStdString(body));
}

void VeltoApp::notifyIssue(const std::string& issue) {
  notify("Sentinel System", "Repairing " + issue + "...");
}

void VeltoApp::SetCallService(std::shared_ptr<CallService> service) {
  std::optional<protocol::TurnConfig> turn;
  {
    std::lock_guard<std::mutex> lock(callMu_);
    calls_ = service;
    turn = lastTurn_;
  }
  if (service && turn) service->SetTurn(*turn);
}

std::shared_ptr<CallService> VeltoApp::callService() const {
  std::lock_guard<std::mutex> lock(callMu_);
  return calls_;
}

CallLinks VeltoApp::callLinks() {
  CallLinks links;
  links.send = [this](protocol::VuruzMessage m) { SendMessage(std::move(m)); };
  links.username = [this] { return username(); };
  links.playSound = [this](const std::string& file) { PlaySound(file); };
  return links;
}

std::string VeltoApp::username() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return username_;
}

void VeltoApp::setUsername(const std::string& name) {
  std::lock_guard<std::mutex> lock(stateMu_);
  username_ = name;
}

std::optional<e2ee::KeyPair> VeltoApp::ownKeys() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return keys_;
}

std::optional<e2ee::Key> VeltoApp::peerKey(const std::string& peer) const {
  std::lock_guard<std::mutex> lock(peerKeysMu_);
  auto it = peerKeys_.find(peer);
  if (it == peerKeys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velto::app
