#pragma once
// The frame handler: every envelope a client sends comes through here and is answered, relayed,
// queued or dropped. It knows nothing of sockets: connections are Sessions, routing goes through
// a Router, persistence through a Storage.
//
// Threads: OnFrame runs on the connection's io thread. A relay between friends (a chat message,
// typing, call signalling, keys) is done right there from the relay cache and the router, with
// no storage call and no lock another pair contends for. Everything that needs storage runs on
// the storage runner, sign-in and registration (password hashing, mail) on the slow-work
// runner; the connection then reads its next frame only once that work is done, so each
// connection's envelopes take effect in the order it sent them.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/vuruz_message.hpp"
#include "server/accounts/login_throttle.hpp"
#include "server/accounts/mailer.hpp"
#include "server/accounts/password_hasher.hpp"
#include "server/accounts/resume_ticket.hpp"
#include "server/accounts/sign_in_backoff.hpp"
#include "server/accounts/sign_in_queue.hpp"
#include "server/config.hpp"
#include "server/relay/client_state.hpp"
#include "server/relay/relay_cache.hpp"
#include "server/relay/router.hpp"
#include "server/relay/task_runner.hpp"
#include "server/storage/storage.hpp"

namespace velto::server {

using TurnIssuer = std::function<std::optional<protocol::TurnConfig>(const std::string& user)>;

struct HubServices {
  Storage& storage;
  TaskRunner& storageWork;  // storage calls
  TaskRunner& slowWork;     // password hashing and mail
  Mailer& mailer;
  Router& router;
  TurnIssuer turn = {};
};

class Hub final : public RouterEvents {
 public:
  Hub(const ServerConfig& config, HubServices services);

  // A new connection, after the WebSocket handshake.
  Client Attach(std::shared_ptr<Session> session);
  // One text frame from the connection. True when it has been handled; false when handling goes
  // on elsewhere, and `resume` is then called once (from any thread) when it is done. The
  // connection must not hand over its next frame before that.
  bool OnFrame(const Client& client, std::string_view text, std::function<void()> resume);
  // A frame the transport could not take as text (binary, for instance).
  void OnUnreadable(const Client& client, std::string_view why);
  void OnClosed(const Client& client);
  // The periodic envelope that keeps signed-in clients' watchdogs quiet.
  void SendKeepAlives();
  // Drops what the relay cache holds for a user or a group, for changes made on another node.
  void ForgetCached(const std::string& nameOrGroupId);

  // From the other nodes (RouterEvents).
  void TakenOver(const Client& client) override;
  void QueueGrew(const std::string& userKey) override;
  void Changed(const std::string& nameOrGroupId) override { ForgetCached(nameOrGroupId); }
  void LostWithNode(const std::string& userKey) override;
  void FoundAgain(const std::string& userKey) override;

 private:
  using Message = protocol::VuruzMessage;

  void handleAccountRequest(const Client& c, Message& m);
  // A sign-in: with a ticket it is checked on the storage runner, else (or when the ticket does
  // not hold) queued for its password check.
  bool takeSignIn(const Client& c, Message& m, std::size_t bytes, std::function<void()> resume);
  // True when queued (`resume` follows once done); false when answered at once: the client is
  // told when to come back, or that the server is busy.
  bool queuePasswordCheck(const Client& c, std::shared_ptr<Message> msg, std::size_t bytes,
                          std::function<void()> resume);
  // True when the sign-in was settled by its ticket; false when the password must decide.
  bool signInWithTicket(const Client& c, const Message& m);
  bool relayFast(const Client& c, Message& m);
  void dispatch(const Client& c, Message& m);
  void refuseOverRate(const Client& c, const Message& m);

  // Accounts and sign-in (hub_accounts.cpp).
  void handleRegister(const Client& c, Message& m);
  void handleVerifyEmail(const Client& c, Message& m);
  void handleAuth(const Client& c, Message& m);
  void completeSignIn(const Client& c, const Account& account);
  void sendPendingRequests(const Client& c, const Account& account);
  void sendSignInBurst(const Client& c, const Account& account);
  void reply(const Client& c, const Message& m);

  // Presence, profile, keys and the directory (hub_presence.cpp).
  void handlePresence(const Client& c, Message& m);
  void handleStatusUpdate(const Client& c, Message& m);
  void handleSearch(const Client& c, Message& m);
  void handleKeyRequest(const Client& c, Message& m);
  Message presenceOf(const Account& of, const std::string& to) const;
  void toOnlineFriends(const std::string& user,
                       const std::function<Message(const std::string&)>& make);
  void announceOffline(const std::string& user);

  // Friends (hub_friends.cpp).
  void handleFriendRequest(const Client& c, Message& m);
  void handleFriendAccept(const Client& c, Message& m);
  void handleFriendReject(const Client& c, Message& m);

  // Messages, calls and groups (hub_messaging.cpp).
  void handleMsg(const Client& c, Message& m);
  void handleGroupMsg(const Client& c, Message& m);
  void handleRelayOnly(const Client& c, Message& m);
  void handleCallOffer(const Client& c, Message& m);
  void handleConvoCreate(const Client& c, Message& m);
  void handlePstnCall(const Client& c, Message& m);
  // Relays `out` to a friend; a storable one that cannot be written is queued and `c` told.
  void relayToFriend(const Client& c, const std::string& friendName, const Message& out);

  // Delivery and the offline queue (hub_delivery.cpp).
  std::shared_ptr<const FriendSet> friendsOf(const std::string& name);
  std::shared_ptr<const MemberList> membersOf(const std::string& groupId);
  std::optional<std::string> friendName(const std::string& user, const std::string& other);
  // Encodes for relaying; nothing when the frame would be too big for the recipient to read.
  std::optional<std::string> encodeForRelay(const Message& m) const;
  // Writes to the user when signed in, else (or when the write fails) queues it. `sender`, when
  // set, hears "delivered_offline" once the envelope is stored. A stranger's envelope goes to
  // the strangers' share of the queue, and its sender hears only when it could not be kept.
  // A friend's message with an id: its sender also hears "delivered" once it is written, or,
  // for a recipient that acknowledges, once it is acknowledged.
  void deliverOrQueue(const std::string& name, std::string frame, const Client& sender = nullptr,
                      bool fromStranger = false, const std::string& messageId = {});
  void deliverAndTell(const std::string& name, std::string frame, const Client& sender,
                      const std::string& messageId);
  void tellDelivered(const Client& sender, const std::string& to, const std::string& messageId);
  // The same for a sender known by name, wherever it is signed in now.
  void tellDeliveredTo(const std::string& senderName, const std::string& to,
                       const std::string& messageId);
  // Stores the entries in one transaction; each entry's sender (may be null) is told.
  void queue(std::vector<QueueEntry> entries, std::vector<Client> senders);
  void queueLater(QueueEntry entry, Client sender);
  void tellDelivery(const Client& sender, const std::string& to, bool stored,
                    bool fromStranger = false, const std::string& messageId = {});
  void tellDropped(const std::string& owner, const std::vector<std::string>& frames);
  void tellNotSent(const Client& c, const Message& m, const std::string& why);
  void startDrain(const Client& c);
  void drainBatch(const Client& c);
  void drainNext(const Client& c, std::shared_ptr<std::vector<QueuedFrame>> batch, std::size_t i);
  void stopDrain(const Client& c);
  // The client holds the message `m.ID` names: a live one is delivered, and rows handed over
  // here leave the queue, their sender told. Same contract as OnFrame's return value.
  bool handleMsgAck(const Client& c, const Message& m, std::function<void()> resume);

  std::int64_t now() const;
  std::string addressKey(const Client& c) const { return "addr:" + AddressGroup(c->address); }

  ServerConfig config_;
  Storage& storage_;
  TaskRunner& storageWork_;
  TaskRunner& slowWork_;
  Mailer& mailer_;
  Router& router_;
  TurnIssuer turn_;
  PasswordHasher hasher_;
  LoginThrottle nameThrottle_;  // e-mail codes
  SignInBackoff signInBackoff_;
  SignInQueue signInQueue_;
  ResumeTickets tickets_;
  LoginThrottle addressThrottle_;
  LoginThrottle registerAddressThrottle_;
  LoginThrottle registerEmailThrottle_;
  LoginThrottle verifiedAddressThrottle_;
  RelayCache cache_;
  std::string keepAliveFrame_;
  // A user's sign-in (from its result to the snapshot of pending requests) and a friend request
  // to that user (stored and sent) take turns, so the snapshot never overtakes a request sent
  // live, nor misses one that was not. Striped by user key.
  std::array<std::mutex, 64> requestGates_;
  std::mutex& requestGateOf(const std::string& userKey);
};

}  // namespace velto::server
