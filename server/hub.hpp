#pragma once
// The frame handler: every envelope a client sends comes through here and is answered, relayed,
// queued or dropped. It knows nothing of sockets: connections are Sessions, slow work goes to a
// TaskRunner, persistence to a Storage, routing to a Router.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/vuruz_message.hpp"
#include "server/client_state.hpp"
#include "server/config.hpp"
#include "server/local_router.hpp"
#include "server/login_throttle.hpp"
#include "server/mailer.hpp"
#include "server/password_hasher.hpp"
#include "server/storage.hpp"
#include "server/task_runner.hpp"

namespace velto::server {

using TurnIssuer = std::function<std::optional<protocol::TurnConfig>(const std::string& user)>;

class Hub {
 public:
  Hub(const ServerConfig& config, Storage& storage, Mailer& mailer, TaskRunner& slowWork,
      TurnIssuer turn = {});

  // A new connection, after the WebSocket handshake.
  Client Attach(std::shared_ptr<Session> session);
  // One text frame from the connection. Frames of one connection arrive one at a time.
  void OnFrame(const Client& client, std::string_view text);
  // A frame the transport could not take as text (binary, for instance).
  void OnUnreadable(const Client& client, std::string_view why);
  void OnClosed(const Client& client);
  // The periodic envelope that keeps signed-in clients' watchdogs quiet.
  void SendKeepAlives();
  void CloseAll(std::uint16_t code, const std::string& reason);

  static constexpr std::string_view kKeepAliveType = "keepalive";

 private:
  using Message = protocol::VuruzMessage;

  void dispatch(const Client& c, Message& m);

  // Accounts and sign-in (hub_accounts.cpp).
  void handleRegister(const Client& c, Message& m);
  void handleVerifyEmail(const Client& c, Message& m);
  void handleAuth(const Client& c, Message& m);
  void registerAccount(const Client& c, const Message& m);
  void completeSignIn(const Client& c, const Account& account);
  void reply(const Client& c, Message m);

  // Presence, profile, keys and the directory (hub_presence.cpp).
  void handlePresence(const Client& c, Message& m);
  void handleStatusUpdate(const Client& c, Message& m);
  void handleSearch(const Client& c, Message& m);
  void handleKeyRequest(const Client& c, Message& m);
  Message presenceOf(const Account& of, const std::string& to) const;
  void toOnlineFriends(const std::string& user,
                       const std::function<Message(const std::string&)>& make);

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

  // Delivery, with mu_ held.
  bool isOnline(const std::string& name) const;
  bool deliver(const std::string& name, const Message& m);
  void deliverOrQueue(const std::string& name, const Message& m);
  void dropOldLog(const std::string& name, std::size_t dropped);

  std::int64_t now() const;
  std::string addressKey(const Client& c) const { return "addr:" + c->address; }

  ServerConfig config_;
  Storage& storage_;
  Mailer& mailer_;
  TaskRunner& slowWork_;
  TurnIssuer turn_;
  PasswordHasher hasher_;
  LoginThrottle nameThrottle_;
  LoginThrottle addressThrottle_;
  std::string keepAliveFrame_;

  // Guards the router and every ClientState: routing decisions and the queue hand-over at
  // sign-in happen under it, so nothing meant for a user falls between offline and online.
  mutable std::mutex mu_;
  LocalRouter router_;
};

}  // namespace velto::server
