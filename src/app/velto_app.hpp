#pragma once
// The one application object: the windows, the store, the server link and its lock, the
// in-memory contact and chat state, the keys and the watchdog. Every part of the client
// reaches shared state through it.
#include <QPointer>
#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/auth_channel.hpp"
#include "app/call_service.hpp"
#include "app/chat_registries.hpp"
#include "app/desktop_notifier.hpp"
#include "app/friend_info.hpp"
#include "app/idle_presence.hpp"
#include "app/infrastructure.hpp"
#include "app/mesh_service.hpp"
#include "app/window_hooks.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "protocol/vuruz_message.hpp"

class QApplication;
class QObject;
class QSystemTrayIcon;
class QMenu;
class QTimer;
class QWidget;

namespace velto::store {
class Database;
}
namespace velto::keystore {
class PrivateKeyProtector;
}
namespace velto::net {
class WsConnection;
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
  bool withTray = true;
};

class VeltoApp {
 public:
  explicit VeltoApp(AppOptions options);
  ~VeltoApp();
  VeltoApp(const VeltoApp&) = delete;
  VeltoApp& operator=(const VeltoApp&) = delete;

  // ---- the record ----
  QApplication* App = nullptr;
  QPointer<QWidget> MainWindow;
  std::map<std::string, QPointer<QWidget>> ChatWindows;
  std::map<std::string, QPointer<QWidget>> CallWindows;
  std::unique_ptr<store::Database> DB;
  bool CompactMode = false;
  std::string ServerAddress;  // under ConnMu
  std::shared_ptr<net::WsConnection> Conn;
  std::mutex ConnMu;
  std::shared_ptr<AuthChannel> authChan;
  // UI-thread state: the chat views register here while they are open.
  std::map<std::string, ChatLog*> ChatLogs;
  std::map<std::string, TypingLabel*> ChatTypingLabels;
  std::vector<std::string> Discovered;
  std::vector<FriendInfo> Friends;
  std::vector<std::string> PendingInbound;
  std::string AvatarPath;
  std::map<std::string, QTimer*> TypingTimers;
  std::map<std::string, std::chrono::steady_clock::time_point> LastTypingSent;
  std::map<std::string, int> UnreadCounts;
  std::shared_ptr<const ui::AeroSlicer> Slicer;
  QPointer<QWidget> Sidebar;
  QPointer<QWidget> HomeView;
  QPointer<QWidget> ContentStack;
  QPointer<QWidget> MainSplit;
  std::unique_ptr<MeshService> P2P;  // under p2pMu_
  std::map<std::string, QPointer<QWidget>> OpenWindows;
  bool SplitMode = false;
  PresenceState Presence;  // LastActivity, isAway and Status, under one lock
  std::string Mood;
  Infrastructure Infra;
  std::unique_ptr<sentinel::Sentinel> Sentinel;

  // Services the record's operations use.
  std::unique_ptr<audio::SoundCues> Sounds;
  DesktopNotifier Notifier;
  ShellHooks Shell;
  MeshFactory CreateMesh;
  // Diagnostic tap: every frame exactly as the server sent it, before decoding or opening.
  std::function<void(const std::string&)>
      OnRawFrame;  // the mesh module installs it; without one the mesh stays absent
  std::unique_ptr<keystore::PrivateKeyProtector> KeyProtector;
  keystore::CredentialStore Credentials;

  // ---- thread-safe accessors of shared fields ----
  std::string username() const;
  void setUsername(const std::string& name);
  std::string serverAddress();
  std::optional<e2ee::KeyPair> ownKeys() const;
  std::optional<e2ee::Key> peerKey(const std::string& peer) const;

  // ---- windows ----
  // The sign-in window (the desktop shell installs it through ShellHooks::openSignIn).
  void ShowLoginWindow();

  // ---- server link ----
  // Returns the error text, empty on success.
  std::string ConnectToServer(const std::string& password);
  void SendMessage(protocol::VuruzMessage m);
  void handleSearch(const std::string& text);
  // Stops reconnecting and repairing and closes the connection (Sign Out).
  void Disconnect();

  // ---- inbound ----
  void HandleIncomingMessage(protocol::VuruzMessage m);

  // ---- keys ----
  std::string encryptForPeer(const std::string& plaintext, const std::string& peer);
  std::string decryptFromPeer(const std::string& text, const std::string& peer);
  void acceptPeerKey(const std::string& peer, const std::vector<std::uint8_t>& key,
                     const std::string& claimedFingerprint);
  void requestPeerKey(const std::string& peer);
  // Drops the key accepted for the peer in this run (after its pin was deleted on request).
  void dropPeerKey(const std::string& peer);

  // ---- contacts and presence ----
  void loadFriends();
  void updateFriendStatus(const std::string& user, const std::string& presence);
  void updateFriendProfile(const std::string& user, const std::string& displayName,
                           const std::string& mood);
  void updateStatus(const std::string& presence);
  std::string getFriendAvatar(const std::string& user);
  // The answer to one friend-request dialog.
  void answerFriendRequest(const std::string& requester, bool accept);
  // "Send Request" of the add-contact dialog; false when nothing was sent (empty name).
  bool sendFriendRequest(const std::string& name);

  // ---- sounds and notices ----
  void PlaySound(const std::string& file);
  void notify(const std::string& title, const std::string& body);
  // The watchdog's issue notifier.
  void notifyIssue(const std::string& issue);

  const AppOptions& options() const { return options_; }

  // ---- calls ----
  // Installs the calls module; it receives the last TURN settings at once when there are any.
  void SetCallService(std::shared_ptr<CallService> service);
  std::shared_ptr<CallService> callService() const;
  // What the calls module sends and plays through.
  CallLinks callLinks();

  // ---- state of the window modules (one line each; keep this section short) ----
  std::map<std::string, std::vector<QPointer<QObject>>> ChatViews;  // live views, newest last
  std::function<std::string()> MeshPeerId;  // own mesh peer id as text; set by the mesh module
  QPointer<QWidget> ContactList;            // the sidebar's Recent list

 private:
  friend struct VeltoAppTestAccess;
  friend std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options);
  void readLoopFrame(const std::shared_ptr<net::WsConnection>& conn, const std::string& frame);
  void readLoopClosed(const std::shared_ptr<net::WsConnection>& conn, const std::string& error);
  void startReconnection();
  void reconnectionProcedure();
  void afterSignIn();
  // Loads or creates the user's pair. Runs on the read task as the sign-in result arrives, so
  // envelopes queued behind it (sealed offline messages) find the key already in place.
  void loadOwnKeys();
  std::string storedPassword();
  void onMeshSignal(const std::string& bytes);
  void showTyping(const std::string& sender);
  void setupTray();

  AppOptions options_;
  mutable std::mutex stateMu_;  // Username, PubKey/PrivKey
  std::string username_;
  std::optional<e2ee::KeyPair> keys_;
  mutable std::mutex peerKeysMu_;
  std::map<std::string, e2ee::Key> peerKeys_;
  std::mutex p2pMu_;
  const net::WsConnection* badFrameConn_ = nullptr;  // under ConnMu
  std::string badFrameError_;
  std::atomic<bool> reconnectEnabled_{true};
  std::atomic<bool> reconnecting_{false};
  std::unique_ptr<IdlePresenceLoop> idleLoop_;
  mutable std::mutex callMu_;
  std::shared_ptr<CallService> calls_;
  std::optional<protocol::TurnConfig> lastTurn_;
  QObject* activityMonitor_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
};

// The addresses ConnectToServer dials, in order, for the remembered address a: a itself only
// when it is a custom server, then the hosted gateway, the loopback server, the second gateway.
std::vector<std::string> CandidateAddresses(const std::string& a, const Infrastructure& infra);
// The wait before reconnection attempt k (1-based): 2^k seconds, 30 s more from the seventh on.
std::chrono::milliseconds ReconnectDelay(int attempt);
// Start-up's three stored settings: avatar, notify_sounds ("0" = off), compact_mode ("1" = on).
void ApplyStoredSettings(VeltoApp& app);

// Builds the application object: the store, the sound output, the watchdog, the sprite sheet,
// the idle presence loop and the tray. It does not connect. Returns null, after logging, only
// when main.db cannot be opened.
std::unique_ptr<VeltoApp> NewVeltoApp(AppOptions options = {});

}  // namespace velto::app
