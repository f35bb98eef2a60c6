#pragma once
// The application object: the wiring point that creates the services, connects them to each
// other and to the windows, and owns what the windows share on the UI thread.
//
// Services, each with its own state and lock (see their headers):
//   Link           the server link: connect, sign-in, read task, reconnection, send
//   Keys           the own key pair, accepted peer keys and pins, sealing and opening
//   Contacts       the friend list, friend requests, search results, own presence
//   Conversations  open views, typing indicators, unread counts (UI thread)
//   Messages       every chat message's row, identity and delivery state
//   Inbound        the dispatcher, routing every envelope to the services
//   Sentinel       the watchdog
// Background work runs on one executor, stopped and joined before the services go. Everything
// a background task wants done on the UI thread goes through postToUi, which drops the call
// once the application object is gone. The windows subscribe to Shell's events and to the typed
// Events (one batch per loop turn); they do not reach into the services' state. The UI thread
// reads main.db through ReadDB and hands its writes to writeInBackground.
#include <QPointer>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/call_service.hpp"
#include "app/chat_registries.hpp"
#include "app/contacts_service.hpp"
#include "app/conversation_service.hpp"
#include "app/desktop_notifier.hpp"
#include "app/dispatcher.hpp"
#include "app/executor.hpp"
#include "app/friend_info.hpp"
#include "app/idle_presence.hpp"
#include "app/infrastructure.hpp"
#include "app/key_service.hpp"
#include "app/mesh_contacts.hpp"
#include "app/mesh_gate.hpp"
#include "app/mesh_service.hpp"
#include "app/message_service.hpp"
#include "app/serial_tasks.hpp"
#include "app/server_link.hpp"
#include "app/ui_events.hpp"
#include "app/window_hooks.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "protocol/vuruz_message.hpp"

class QApplication;
class QObject;
class QSystemTrayIcon;
class QMenu;
class QWidget;

namespace velto::store {
class Database;
}
namespace velto::keystore {
class PrivateKeyProtector;
}
namespace velto::audio {
class SoundCues;
}
namespace velto::sentinel {
class Sentinel;
}
namespace velto::ui {
class AeroSlicer;
}

namespace velto::app {

struct AppOptions {
  // Where main.db lives; empty means ~/.private_velto.
  std::string dataDir;
  // Injected for tests; the defaults are the product's.
  std::chrono::milliseconds handshakeTimeout{3000};
  std::chrono::milliseconds signInWait{5000};
  std::chrono::milliseconds typingIndicatorTime{3000};
  int reconnectAttempts = 10;
  std::function<std::chrono::milliseconds(int attempt)> reconnectDelay;  // empty: 2^k (+30 s)
  std::chrono::milliseconds idlePeriod{30000};
  std::chrono::seconds idleLimit{300};
  std::chrono::milliseconds watchPeriod{15000};
  std::chrono::milliseconds staleAfter{60000};
  std::string extraCaFile;  // PEM of CAs trusted for wss besides the system's
  // The fixed fallback endpoints, movable for tests.
  std::string loopbackEndpoint = kLoopbackEndpoint;
  std::string secondEndpoint = kSecondHostedEndpoint;
  bool withTray = true;
};

class VeltoApp {
  // First, so they go last: every other member may be in use by a task until the destructor has
  // stopped them.
  AppOptions options_;
  std::unique_ptr<Executor> executor_;
  std::unique_ptr<SerialTasks> writes_;  // on executor_

 public:
  explicit VeltoApp(AppOptions options);
  ~VeltoApp();
  VeltoApp(const VeltoApp&) = delete;
  VeltoApp& operator=(const VeltoApp&) = delete;

  // ---- UI-thread state of the windows ----
  QApplication* App = nullptr;
  QPointer<QWidget> MainWindow;
  std::map<std::string, QPointer<QWidget>> ChatWindows;
  std::map<std::string, QPointer<QWidget>> CallWindows;
  bool CompactMode = false;
  std::string AvatarPath;
  std::shared_ptr<const ui::AeroSlicer> Slicer;
  QPointer<QWidget> Sidebar;
  QPointer<QWidget> HomeView;
  QPointer<QWidget> ContentStack;
  QPointer<QWidget> MainSplit;
  QPointer<QWidget> ContactList;  // the sidebar's Recent list
  std::map<std::string, QPointer<QWidget>> OpenWindows;
  bool SplitMode = false;
  std::string Mood;
  ShellHooks Shell;
  // The typed changes for the views, one batch per event-loop turn; posted from any thread.
  UiEvents Events;

  // ---- shared, each safe from any thread ----
  std::unique_ptr<store::Database> DB;
  // The UI thread's own connection to the same file; it can only read. Windows read through
  // it and hand every write to writeInBackground.
  std::unique_ptr<store::Database> ReadDB;
  Infrastructure Infra;
  PresenceState Presence;  // LastActivity, isAway and Status, under one lock
  std::unique_ptr<sentinel::Sentinel> Sentinel;
  std::unique_ptr<audio::SoundCues> Sounds;
  DesktopNotifier Notifier;
  std::unique_ptr<keystore::PrivateKeyProtector> KeyProtector;
  keystore::CredentialStore Credentials;

  // ---- the services ----
  std::unique_ptr<KeyService> Keys;
  std::unique_ptr<ContactsService> Contacts;
  std::unique_ptr<ConversationService> Conversations;
  std::unique_ptr<MessageService> Messages;
  std::unique_ptr<ServerLink> Link;
  std::unique_ptr<Dispatcher> Inbound;

  // ---- the mesh ----
  MeshFactory CreateMesh;                   // installed by the mesh module; without one no mesh
  std::unique_ptr<MeshService> P2P;         // under p2pMu_; made at the first successful sign-in
  std::function<std::string()> MeshPeerId;  // own mesh peer id as text; set by the mesh module
  std::unique_ptr<MeshContacts> MeshBook;   // own rendezvous secret, contacts' cards
  // Diagnostic tap: every frame exactly as the server sent it, before decoding or opening. Set
  // it before signing in.
  std::function<void(const std::string&)> OnRawFrame;
  // Diagnostic tap: every envelope handed to SendMessage, before it is sealed. Set it before
  // anything sends.
  std::function<void(const protocol::VuruzMessage&)> OnOutbound;
  // Diagnostic tap: every sound cue asked for, by file name, whether or not sounds are on.
  std::function<void(const std::string&)> OnSound;
  // Diagnostic tap: every desktop notification asked for (title, body).
  std::function<void(const std::string&, const std::string&)> OnNotice;

  // ---- the signed-in user ----
  std::string username() const;
  void setUsername(const std::string& name);

  // ---- background work ----
  Executor& executor() { return *executor_; }
  // Runs fn on the executor; dropped once it stops.
  void runInBackground(std::function<void()> fn);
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
    return Link->ConnectToServer(password);
  }
  void SendMessage(protocol::VuruzMessage m) {
    noteOwnPresence(m);
    if (OnOutbound) OnOutbound(m);
    Link->SendMessage(std::move(m));
  }
  // The presence the user last announced to everyone ("Online" after sign-in); empty before.
  std::string announcedPresence() const;
  void Disconnect() { Link->Disconnect(); }
  std::string serverAddress() const { return Link->serverAddress(); }
  void handleSearch(const std::string& text);

  // ---- inbound ----
  // Every envelope from the Vuruz or the mesh comes through here.
  void HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from = {}) {
    Inbound->HandleIncomingMessage(std::move(m), from);
  }

  // ---- keys ----
  std::optional<e2ee::KeyPair> ownKeys() const { return Keys->ownKeys(); }
  std::optional<e2ee::Key> peerKey(const std::string& peer) const { return Keys->peerKey(peer); }

  // ---- sounds and notices ----
  void PlaySound(const std::string& file);
  void notify(const std::string& title, const std::string& body);
  // The watchdog's issue notifier.
  void notifyIssue(const std::string& issue);
  // The tray's presence items.
  void updateStatus(const std::string& presence);

  const AppOptions& options() const { return options_; }

  // ---- calls ----
  // Installs the calls module; it receives the last TURN settings at once when there are any.
  void SetCallService(std::shared_ptr<CallService> service);
  std::shared_ptr<CallService> callService() const;
  // What the calls module sends and plays through.
  CallLinks callLinks();

 private:
  friend std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options);
  void wireServices();
  void afterSignIn();
  void meshFallback(const protocol::VuruzMessage& m);
  std::string onMeshSignal(const MeshInbound& in);
  // The frame to the contact's pinned node, answered by their sealed acknowledgement; the
  // error text, empty when it was acknowledged.
  std::string sendOverMesh(MeshService& mesh, const protocol::VuruzMessage& m);
  std::int64_t meshNow() const;
  // The own card to the contact, once per secret and sign-in, when their key is accepted and
  // there is a mesh to name.
  void sendMeshCard(const std::string& contact);
  void sendMeshCards();
  void refreshRendezvous(bool force);
  void onContactRemoved(const std::string& contact);
  void onMeshCard(const std::string& sender, const std::string& text);
  bool isGroup(const std::string& name);
  bool isContact(const std::string& name) const;
  void setupTray();

  std::unique_ptr<QObject> uiContext_;  // the receiver of postToUi
  void noteOwnPresence(const protocol::VuruzMessage& m);
  mutable std::mutex stateMu_;  // username_, announced_
  std::string announced_;
  std::string username_;
  std::mutex p2pMu_;
  bool meshStarting_ = false;  // under p2pMu_
  std::unique_ptr<MeshGate> meshGate_;
  std::mutex cardMu_;
  std::set<std::string> cardsSent_;         // under cardMu_: this sign-in, this secret
  std::set<std::string> cardsAnswered_;     // under cardMu_: this sign-in
  std::int64_t rendezvousDay_ = INT64_MIN;  // under cardMu_
  std::unique_ptr<IdlePresenceLoop> idleLoop_;
  QObject* activityMonitor_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  mutable std::mutex callMu_;
  std::shared_ptr<CallService> calls_;
  std::optional<protocol::TurnConfig> lastTurn_;
};

// Start-up's three stored settings: avatar, notify_sounds ("0" = off), compact_mode ("1" = on).
void ApplyStoredSettings(VeltoApp& app);

// Builds the application object: the store, the services, the sound output, the watchdog, the
// sprite sheet, the idle presence loop and the tray. It does not connect. Returns null, after
// logging, only when main.db cannot be opened.
std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options = {});

}  // namespace velto::app
