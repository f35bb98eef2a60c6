#pragma once
// The life of every chat message, sent or received: its row in main.db, its identity on the
// wire, its delivery state and the events that tell views about each. Plain C++ (no Qt): it is
// called from the UI thread (send, retry), the server link's read task and mesh tasks (receive,
// statuses, the mesh fallback), and publishes from whichever thread made the change.
//
// A message the user sends gets a fresh `id` (128 random bits, lowercase hexadecimal); its row
// is written with it before the envelope is queued, so every "msg_status" that echoes the id,
// and the mesh's acknowledgement, moves exactly that row. A server or peer that sends no id is
// answered by the older rule: a status concerns the newest own message still shown as "sent".
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/observers.hpp"
#include "protocol/vuruz_message.hpp"
#include "store/messages.hpp"

namespace velto::store {
class Database;
}

namespace velto::app {

// A row was written for a message, sent or received.
struct MessageAdded {
  std::string chat;
  store::StoredMessage row;
};

// The delivery state of a row the user sent changed.
struct DeliveryChanged {
  std::string chat;
  std::int64_t row = 0;
  store::SendingStatus state = store::SendingStatus::kNone;
};

// A fresh message id: 32 lowercase hexadecimal digits from the system's random source.
std::string NewMessageId();

class MessageService {
 public:
  using SendFn = std::function<void(protocol::VuruzMessage)>;
  struct Links {
    std::function<std::string()> username;
    // Queues the envelope on the server link (which falls back to the mesh).
    SendFn send;
  };

  MessageService(store::Database& db, Links links);
  MessageService(const MessageService&) = delete;
  MessageService& operator=(const MessageService&) = delete;

  // The user's text to a contact or a group: the row is written with a fresh id, then the
  // envelope is queued, through `via` when given. The row is returned and published (id 0 when
  // it could not be stored; it is shown and sent all the same).
  store::StoredMessage Send(const std::string& chat, const std::string& text,
                            const SendFn& via = {});

  // A text that arrived from author in chat (the contact, or the group's id), with the id its
  // sender gave it (anything but a well-formed id counts as none). The new row, or nothing when
  // the same message is stored already.
  std::optional<store::StoredMessage> Receive(const std::string& chat, const std::string& author,
                                              const std::string& text,
                                              const std::string& messageId);

  // A "msg_status" from the server: "delivered", "delivered_offline" or "not_sent".
  void OnStatus(const protocol::VuruzMessage& status);

  // The mesh acknowledged m (an outgoing "msg"), or neither the server nor the mesh took it.
  void MeshDelivered(const protocol::VuruzMessage& m);
  void NotSent(const protocol::VuruzMessage& m);

  // A new session has begun: own rows still "sent" went out on a connection, or in a run of
  // the program, that is gone, so no status about them will come. They show "not sent" and can
  // be sent again (a later status or mesh acknowledgement still moves them).
  void SessionStarted();

  // Sends an own row that did not go out again, under its own id, so a recipient that got it
  // after all still shows it once. False when there is no such row in chat.
  bool Retry(const std::string& chat, std::int64_t row, const SendFn& via = {});

  Observers<MessageAdded> messageAdded;
  Observers<DeliveryChanged> deliveryChanged;

 private:
  // The own row of chat that `messageId` names, or by the older rule the newest still "sent".
  std::int64_t ownRow(const std::string& chat, const std::string& messageId);
  void setState(const std::string& chat, const std::string& messageId, store::SendingStatus state);
  std::string me() const { return links_.username ? links_.username() : std::string(); }
  void queue(protocol::VuruzMessage m, const SendFn& via);

  store::Database& db_;
  Links links_;
  // Finding a row and moving its state is one step against other tasks' statuses.
  std::mutex stateMu_;
};

}  // namespace velto::app
