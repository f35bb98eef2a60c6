#pragma once
// The application object: the QApplication, the tray, the bridge to the UI thread and what the
// windows share there, over one Session (src/core) that owns the store, the services and the
// mesh. Background work asks for UI work through postToUi, which drops the call once the
// application object is gone. The windows subscribe to Shell's events and to the typed Events
// (one batch per loop turn); they do not reach into the services' state. The UI thread reads
// main.db through ReadDB and hands its writes to writeInBackground.
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/chat_registries.hpp"
#include "app/conversation_service.hpp"
#include "app/desktop_notifier.hpp"
#include "app/ui_events.hpp"
#include "app/window_hooks.hpp"
#include "app/windows/main_window.hpp"
#include "core/call_service.hpp"
#include "core/contacts_service.hpp"
#include "core/executor.hpp"
#include "core/friend_info.hpp"
#include "core/infrastructure.hpp"
#include "core/key_service.hpp"
#include "core/mesh_service.hpp"
#include "core/message_service.hpp"
#include "core/serial_tasks.hpp"
#include "core/server_link.hpp"
#include "core/session.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "protocol/vuruz_message.hpp"

class QApplication;
class QObject;
class QSystemTrayIcon;
class QMenu;
class QWidget;

namespace velto::store {
class Database;
}
namespace velto::audio {
class SoundCues;
}
namespace velto::ui {
class AeroSlicer;
}

namespace velto::app {

struct AppOptions : SessionOptions {
  std::chrono::milliseconds typingIndicatorTime{3000};
  bool withTray = true;
};

class VeltoApp {
  AppOptions options_;

 public:
  explicit VeltoApp(AppOptions options);
  ~VeltoApp();
  VeltoApp(const VeltoApp&) = delete;
  VeltoApp& operator=(const VeltoApp&) = delete;

  // The core under the windows: the store, the services, the mesh.
  Session& session() { return *session_; }

  // ---- UI-thread state of the windows ----
  QApplication* App = nullptr;
  // The main window's widgets and view modes.
  MainWindowState Main;
  std::map<std::string, QPointer<QWidget>> ChatWindows;
  std::map<std::string, QPointer<QWidget>> CallWindows;
  std::string AvatarPath;
  std::shared_ptr<const ui::AeroSlicer> Slicer;
  std::map<std::string, QPointer<QWidget>> OpenWindows;
  ShellHooks Shell;
  // The typed changes for the views, one batch per event-loop turn; posted from any thread.
  UiEvents Events;

  // ---- shared, each safe from any thread ----
  // The UI thread's own connection to the same file; it can only read. Windows read through
  // it and hand every write to writeInBackground.
  std::unique_ptr<store::Database> ReadDB;
  std::unique_ptr<audio::SoundCues> Sounds;
  // UI thread: the open conversations, their typing indicators and unread counts.
  std::unique_ptr<ConversationService> Conversations;

  // ---- the signed-in user ----
  std::string username() const { return session_->username(); }
  void setUsername(const std::string& name) { session_->setUsername(name); }

  // ---- background work ----
  Executor& executor() { return session_->executor(); }
  // Runs fn on the executor; dropped once it stops.
  void runInBackground(std::function<void()> fn) { session_->runInBackground(std::move(fn)); }
  // Runs fn on the executor after every write posted before it (the UI thread never writes the
  // store itself); dropped once it stops.
  void writeInBackground(std::function<void()> fn);
  // Runs fn on the UI thread, later; dropped once the application object is gone.
  void postToUi(std::function<void()> fn);
  // At once when called on the UI thread, else posted.
  void onUiNow(std::function<void()> fn);

  // ---- windows ----
  void ShowLoginWindow();
  // Offers the friend requests not offered yet, once there is a main window.
  void offerFriendRequests();

  // ---- the server link ----
  std::string ConnectToServer(const std::string& password) {
    return session_->ConnectToServer(password);
  }
  void SendMessage(protocol::VuruzMessage m) { session_->SendMessage(std::move(m)); }
  // The presence the user last announced to everyone ("Online" after sign-in); empty before.
  std::string announcedPresence() const { return session_->announcedPresence(); }
  void Disconnect() { session_->link().Disconnect(); }
  std::string serverAddress() const { return session_->link().serverAddress(); }
  void handleSearch(const std::string& text) { session_->handleSearch(text); }

  // ---- inbound ----
  // Every envelope from the Vuruz or the mesh comes through here.
  void HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from = {}) {
    session_->HandleIncomingMessage(std::move(m), from);
  }

  // ---- keys ----
  std::optional<e2ee::KeyPair> ownKeys() const { return session_->ownKeys(); }
  std::optional<e2ee::Key> peerKey(const std::string& peer) const {
    return session_->keys().peerKey(peer);
  }

  // ---- sounds and notices ----
  void PlaySound(const std::string& file);
  void notify(const std::string& title, const std::string& body);
  // Diagnostic taps (set before anything plays or notifies): every sound cue asked for, by
  // file name, whether or not sounds are on; every desktop notification asked for.
  void setSoundTap(std::function<void(const std::string& file)> tap) { soundTap_ = std::move(tap); }
  void setNoticeTap(std::function<void(const std::string& title, const std::string& body)> tap) {
    noticeTap_ = std::move(tap);
  }
  // The tray's presence items.
  void updateStatus(const std::string& presence);

  const AppOptions& options() const { return options_; }

  // ---- calls ----
  // Installs the calls module; it receives the last TURN settings at once when there are any.
  void SetCallService(std::shared_ptr<CallService> service) {
    session_->SetCallService(std::move(service));
  }
  std::shared_ptr<CallService> callService() const { return session_->callService(); }
  // What the calls module sends and plays through.
  CallLinks callLinks() { return session_->callLinks(); }

 private:
  friend std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options);
  SessionLinks sessionLinks();
  void subscribeToSession();
  void setupTray();

  std::unique_ptr<Session> session_;
  std::unique_ptr<SerialTasks> writes_;  // on the session's executor
  DesktopNotifier notifier_;
  std::function<void(const std::string&)> soundTap_;
  std::function<void(const std::string&, const std::string&)> noticeTap_;
  std::unique_ptr<QObject> uiContext_;  // the receiver of postToUi
  QObject* activityMonitor_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
};

// Start-up's three stored settings: avatar, notify_sounds ("0" = off), compact_mode ("1" = on).
void ApplyStoredSettings(VeltoApp& app);

// Builds the application object: the store, the services, the sound output, the watchdog, the
// sprite sheet, the idle presence loop and the tray. It does not connect. Returns null, after
// logging, only when main.db cannot be opened.
std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options = {});

}  // namespace velto::app
