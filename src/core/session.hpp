#pragma once
// One signed-in client without its windows: the store, the services and the mesh, created and
// wired to each other here. The application layer holds one Session and gives it the few links
// that reach the machine's edge (the UI thread, sounds, notifications, the open conversations);
// a test gives it recorders instead and needs no QApplication. Links no Qt.
//
// Services, each with its own state and lock (see their headers):
//   link()      the server link: connect, sign-in, read task, reconnection, send
//   keys()      the own key pair, accepted peer keys and pins, sealing and opening
//   contacts()  the friend list, friend requests, search results, own presence
//   messages()  every chat message's row, identity and delivery state
//   the dispatcher, routing every envelope to the services (HandleIncomingMessage)
//   sentinel()  the watchdog
//   the mesh: made at the first successful sign-in through the installed MeshFactory
// Background work runs on one executor, stopped and joined by shutdown() before anything else
// goes. Every Link is called on the thread named beside it and must not block it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/call_service.hpp"
#include "core/contacts_service.hpp"
#include "core/conversation_views.hpp"
#include "core/dispatcher.hpp"
#include "core/executor.hpp"
#include "core/idle_presence.hpp"
#include "core/infrastructure.hpp"
#include "core/key_service.hpp"
#include "core/mesh_contacts.hpp"
#include "core/mesh_gate.hpp"
#include "core/mesh_service.hpp"
#include "core/message_service.hpp"
#include "core/observers.hpp"
#include "core/server_link.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/keystore/credential_store.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}
namespace velto::keystore {
class PrivateKeyProtector;
}
namespace velto::sentinel {
class Sentinel;
}

namespace velto::app {

struct SessionOptions {
  // Where main.db lives; empty means ~/.private_velto.
  std::string dataDir;
  // Injected for tests; the defaults are the product's.
  std::chrono::milliseconds handshakeTimeout{3000};
  std::chrono::milliseconds signInWait{5000};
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
};

// What the session reaches beyond the core. Every link may be left empty.
struct SessionLinks {
  // Runs fn on the UI thread, later; dropped once the receiver is gone. Any thread.
  std::function<void(std::function<void()>)> postToUi;
  // True on the UI thread: sends from there never write themselves.
  std::function<bool()> onUiThread;
  // A sound cue by file name. Any thread.
  std::function<void(const std::string& file)> playSound;
  // A desktop notification (title, body). Any thread.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The notification of a presence chosen from the tray; set only where a tray exists.
  std::function<void(const std::string& title, const std::string& body)> notifyOwnStatus;
  // The open conversations (UI thread); none: every message counts as unread.
  ConversationViews* conversations = nullptr;
  // UI thread: the peer's call window closes; true when there was one.
  std::function<bool(const std::string& peer)> closeCallWindow;
  // UI thread: the incoming-call dialog when no call service is installed.
  std::function<void(const std::string& peer, const std::string& sdp)> showIncomingCall;
  // UI thread: the groups changed.
  std::function<void()> groupsChanged;
};

class Session {
  // First, so it goes last: every other member may be in use by a task until shutdown() has
  // stopped it.
  std::unique_ptr<Executor> executor_;

 public:
  // The store in options.dataDir (created when missing), the services, the watchdog and the idle
  // presence loop; it does not connect. Null, with error set, only when main.db cannot be opened.
  static std::unique_ptr<Session> Open(SessionOptions options, SessionLinks links,
                                       std::string& error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Stops everything that calls back, in the order it could call: the idle loop sends, the link
  // dispatches, the executor runs sends and sign-ins, the mesh dispatches, the watchdog repairs.
  // After it no link is called from another thread. Idempotent; the destructor calls it too.
  void shutdown();

  // ---- the services ----
  store::Database& db() { return *db_; }
  // The file db() writes (for a second, read-only connection to it).
  const std::string& dbPath() const { return dbPath_; }
  KeyService& keys() { return *keys_; }
  ContactsService& contacts() { return *contacts_; }
  MessageService& messages() { return *messages_; }
  ServerLink& link() { return *link_; }
  MeshContacts& meshBook() { return *meshBook_; }
  PresenceState& presence() { return presence_; }
  keystore::CredentialStore& credentials() { return credentials_; }
  keystore::PrivateKeyProtector& keyProtector() { return *keyProtector_; }
  sentinel::Sentinel& sentinel() { return *sentinel_; }
  const Infrastructure& infra() const { return infra_; }
  const SessionOptions& options() const { return options_; }

  // ---- background work ----
  Executor& executor() { return *executor_; }
  // Runs fn on the executor; dropped once it stops.
  void runInBackground(std::function<void()> fn);

  // ---- the signed-in user ----
  std::string username() const;
  void setUsername(const std::string& name);
  // The presence the user last announced to everyone ("Online" after sign-in); empty before.
  std::string announcedPresence() const;
  // The announced presence changed; raised on the sending thread.
  Observers<>& ownPresenceChanged() { return ownPresenceChanged_; }

  // ---- the server link ----
  std::string ConnectToServer(const std::string& password) {
    return link_->ConnectToServer(password);
  }
  // The one outbound path: noted, tapped, sealed and queued (falling back to the mesh).
  void SendMessage(protocol::VuruzMessage m);
  void handleSearch(const std::string& text);
  // Every envelope from the Vuruz or the mesh comes through here.
  void HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from = {});

  // ---- keys ----
  std::optional<e2ee::KeyPair> ownKeys() const { return keys_->ownKeys(); }

  // A sound cue through the application's output (SessionLinks::playSound).
  void playSound(const std::string& file);

  // ---- diagnostic taps (set before signing in or sending) ----
  // Every frame exactly as the server sent it, before decoding or opening.
  void setRawFrameTap(std::function<void(const std::string&)> tap);
  // Every envelope handed to SendMessage, before it is sealed.
  void setOutboundTap(std::function<void(const protocol::VuruzMessage&)> tap);

  // ---- the mesh ----
  // Installed by the mesh module before the first sign-in; without one there is no mesh.
  void setMeshFactory(MeshFactory factory);
  // The own mesh peer id as text, as the mesh module tells it; empty without one.
  void setMeshPeerId(std::function<std::string()> peerId);
  std::string meshPeerId() const;
  // Renews the rendezvous names when the day changed since they were set; on the executor.
  void renewRendezvousIfNewDay();

  // ---- calls ----
  // Installs the calls module; it receives the last TURN settings at once when there are any.
  void SetCallService(std::shared_ptr<CallService> service);
  std::shared_ptr<CallService> callService() const;
  // What the calls module sends and plays through.
  CallLinks callLinks();

 private:
  Session(SessionOptions options, SessionLinks links);
  void wireServices();
  void afterSignIn();
  void noteOwnPresence(const protocol::VuruzMessage& m);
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
  void notify(const std::string& title, const std::string& body);
  void postToUi(std::function<void()> fn);

  SessionOptions options_;
  SessionLinks links_;
  NoConversationViews noViews_;
  bool stopped_ = false;

  std::unique_ptr<store::Database> db_;
  std::string dbPath_;
  Infrastructure infra_;
  PresenceState presence_;  // LastActivity, isAway and Status, under one lock
  std::unique_ptr<sentinel::Sentinel> sentinel_;
  std::unique_ptr<keystore::PrivateKeyProtector> keyProtector_;
  keystore::CredentialStore credentials_;

  std::unique_ptr<KeyService> keys_;
  std::unique_ptr<ContactsService> contacts_;
  std::unique_ptr<MessageService> messages_;
  std::unique_ptr<ServerLink> link_;
  std::unique_ptr<Dispatcher> inbound_;
  std::unique_ptr<MeshContacts> meshBook_;  // own rendezvous secret, contacts' cards
  std::unique_ptr<MeshGate> meshGate_;
  std::unique_ptr<IdlePresenceLoop> idleLoop_;

  std::function<void(const std::string&)> rawFrameTap_;
  std::function<void(const protocol::VuruzMessage&)> outboundTap_;

  mutable std::mutex stateMu_;  // username_, announced_, meshPeerId_
  std::string announced_;
  std::string username_;
  std::function<std::string()> meshPeerId_;
  Observers<> ownPresenceChanged_;

  std::mutex p2pMu_;
  MeshFactory createMesh_;             // under p2pMu_
  std::unique_ptr<MeshService> mesh_;  // under p2pMu_; made at the first successful sign-in
  bool meshStarting_ = false;          // under p2pMu_
  std::mutex cardMu_;
  std::set<std::string> cardsSent_;         // under cardMu_: this sign-in, this secret
  std::set<std::string> cardsAnswered_;     // under cardMu_: this sign-in
  std::int64_t rendezvousDay_ = INT64_MIN;  // under cardMu_

  mutable std::mutex callMu_;
  std::shared_ptr<CallService> calls_;
  std::optional<protocol::TurnConfig> lastTurn_;
};

}  // namespace velto::app
