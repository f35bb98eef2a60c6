#pragma once
// The inbound dispatcher: every envelope from the Vuruz or the mesh, routed by its type to the
// services that own what it changes. It runs on a connection's read task or a mesh task and
// keeps no state of its own; what touches windows or open conversations goes through
// Links::postToUi. It needs no window, sound server or application object, only the services
// and these links.
#include <functional>
#include <memory>
#include <string>

#include "app/call_service.hpp"
#include "app/contacts_service.hpp"
#include "app/conversation_service.hpp"
#include "app/key_service.hpp"
#include "app/message_service.hpp"
#include "app/server_link.hpp"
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
             ConversationService& conversations, MessageService& messages, Links links);

  void HandleIncomingMessage(protocol::VuruzMessage m, const InboundContext& from = {});

 private:
  void onUi(std::function<void()> fn);
  // Tells the Vuruz a chat message from its queue is stored here, so it need not come again.
  void acknowledge(const protocol::VuruzMessage& m, const InboundContext& from, bool stored);
  void play(const std::string& file);
  void notify(const std::string& title, const std::string& text);

  store::Database& db_;
  KeyService& keys_;
  ContactsService& contacts_;
  ConversationService& conversations_;
  MessageService& messages_;
  Links links_;
};

}  // namespace velto::app
