#pragma once
// The inbound dispatcher: every envelope from the Vuruz or the mesh, routed by its type through
// one table to the handler of the service that owns what it changes; a type the table does not
// name is dropped. It runs on a connection's read task or a mesh task and keeps no state of its
// own; what touches windows or open conversations goes through Links::postToUi. It needs no
// window, sound server or application object, only the services, the conversation views and
// these links. Links no Qt.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/call_service.hpp"
#include "core/contacts_service.hpp"
#include "core/conversation_views.hpp"
#include "core/key_service.hpp"
#include "core/message_service.hpp"
#include "core/server_link.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}

namespace velto::app {

class Dispatcher {
 public:
  struct Links {
    std::function<void()> heartbeat;  // the watchdog's
    std::function<void(const std::string& file)> playSound;
    std::function<void(const std::string& title, const std::string& text)> notify;
    // Runs UI work on the UI thread (dropped once the application object is gone).
    std::function<void(std::function<void()>)> postToUi;
    std::function<std::string()> username;
    std::function<void(const std::string&)> setUsername;
    // The own presence the key reply carries.
    std::function<std::string()> ownStatus;
    std::function<void(protocol::VuruzMessage)> send;
    // "kicked": no reconnection or repair for this session.
    std::function<void()> endSession;
    // The TURN settings of a sign-in, for the calls module.
    std::function<void(const protocol::TurnConfig&)> turn;
    std::function<std::shared_ptr<CallService>()> calls;
    // UI thread: the peer's call window closes; true when there was one.
    std::function<bool(const std::string& peer)> closeCallWindow;
    // UI thread: the incoming-call dialog when no call service is installed.
    std::function<void(const std::string& peer, const std::string& sdp)> showIncomingCall;
    // UI thread: the groups changed.
    std::function<void()> groupsChanged;
    // A contact's mesh card, opened from its sealed body (sender, card text).
    std::function<void(const std::string&, const std::string&)> meshCard;
  };

  Dispatcher(store::Database& db, KeyService& keys, ContactsService& contacts,
             ConversationViews& conversations, MessageService& messages, Links links);

  void HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from = {});

 private:
  // An opened envelope with what the shared checks learnt about it.
  struct Incoming {
    const protocol::VuruzMessage& m;
    const InboundContext& from;
    bool bodySealed;  // the body arrived sealed (before it was opened)
  };
  using Handler = void (Dispatcher::*)(const Incoming&);
  struct Route {
    std::string_view type;
    Handler handler;
  };
  static const Route* find(std::string_view type);

  void onAuthResult(const Incoming& in);
  void onRegisterResult(const Incoming& in);
  void onKicked(const Incoming& in);
  void onMsg(const Incoming& in);
  void onTyping(const Incoming& in);
  void onPresence(const Incoming& in);
  void onFriendStatus(const Incoming& in);
  void onProfileUpdate(const Incoming& in);
  void onSearchResults(const Incoming& in);
  void onFriendRequest(const Incoming& in);
  void onPendingRequests(const Incoming& in);
  void onFriendAccepted(const Incoming& in);
  void onFriendRemoved(const Incoming& in);
  void onKeyRequest(const Incoming& in);
  void onReadReceipt(const Incoming& in);
  void onMsgStatus(const Incoming& in);
  void onConvoCreatedOrInfo(const Incoming& in);
  void onConvoMsg(const Incoming& in);
  void onConvoLeft(const Incoming& in);
  void onCallOffer(const Incoming& in);
  void onCallRestart(const Incoming& in);
  void onCallAnswer(const Incoming& in);
  void onIceCandidate(const Incoming& in);
  void onCallEndOrReject(const Incoming& in);
  void onCallError(const Incoming& in);
  void onMeshCard(const Incoming& in);
  std::shared_ptr<CallService> calls() const;

  void onUi(std::function<void()> fn);
  // Tells the Vuruz a chat message from its queue is stored here, so it need not come again.
  void acknowledge(const protocol::VuruzMessage& m, const InboundContext& from, bool stored);
  void play(const std::string& file);
  void notify(const std::string& title, const std::string& text);

  store::Database& db_;
  KeyService& keys_;
  ContactsService& contacts_;
  ConversationViews& conversations_;
  MessageService& messages_;
  Links links_;
};

}  // namespace velto::app
