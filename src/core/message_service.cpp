/*
 * Writes a row for each chat message sent or received and moves the status of own rows as answers
 * come in. Server statuses, the mesh acknowledgement and a failed send go through setState, which
 * finds, checks and writes the row under stateMu_ and publishes after releasing it, so a
 * subscriber may call back in. Send and Retry build the same kind of envelope and pass it to queue
 * once the row is up to date.
 */
#include "core/message_service.hpp"

#include <sodium.h>

#include <array>

#include "common/log.hpp"
#include "crypto/e2ee/hex.hpp"
#include "crypto/e2ee/sodium_ready.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"
#include "store/database.hpp"

namespace velto::app {

namespace types = protocol::types;

std::string NewMessageId() {
  // Each byte becomes two hexadecimal digits, so 16 random bytes give the 32 digits of an id.
  std::array<std::uint8_t, protocol::kMessageIdDigits / 2> bytes{};
  // Without the random source there is no id worth the name: the message goes without one.
  if (!e2ee::SodiumReady()) return {};
  randombytes_buf(bytes.data(), bytes.size());
  return e2ee::HexEncode(bytes);
}

MessageService::MessageService(store::Database& db, Links links)
    : db_(db), links_(std::move(links)) {}

// A given via takes the envelope instead of the server link, not in addition to it.
void MessageService::queue(protocol::VuruzMessage m, const SendFn& via) {
  if (via) {
    via(std::move(m));
  } else if (links_.send) {
    links_.send(std::move(m));
  }
}

store::StoredMessage MessageService::Send(const std::string& chat, const std::string& text,
                                          const SendFn& via) {
  const std::string author = me();
  store::StoredMessage row;
  row.author = author;
  row.body = text;
  row.timestamp = store::NowSeconds();
  row.status = store::SendingStatus::kSent;
  // Empty when there is no random source; a status for this message is then matched by the older
  // rule in ownRow.
  row.messageId = NewMessageId();
  row.id =
      store::InsertOwnMessage(db_, chat, author, text, row.status, row.timestamp, row.messageId);
  // Written before it is queued, so no status about it can come before its row. One that could
  // not be stored (id 0) is shown all the same.
  messageAdded(MessageAdded{chat, row});
  protocol::VuruzMessage m;
  m.Type = std::string(types::kMsg);
  m.Sender = author;
  m.Recipient = chat;
  m.Body = text;
  m.ID = row.messageId;
  queue(std::move(m), via);
  return row;
}

std::optional<store::StoredMessage> MessageService::Receive(const std::string& chat,
                                                            const std::string& author,
                                                            const std::string& text,
                                                            const std::string& messageId) {
  store::StoredMessage row;
  row.author = author;
  row.body = text;
  row.timestamp = store::NowSeconds();
  // A malformed id is stored as none, which also skips the duplicate check below, so such a
  // message is shown each time it arrives.
  if (protocol::IsMessageId(messageId)) row.messageId = messageId;
  // A zero can mean a duplicate or a failed insert; the lookup that follows tells them apart by
  // whether the id is already stored.
  row.id = store::InsertReceivedMessage(db_, chat, author, text, row.messageId, row.timestamp);
  // Only an id can make a row exist already; a failed insert is shown all the same.
  if (row.id == 0 && !row.messageId.empty() &&
      store::MessageWithId(db_, chat, author, row.messageId) != 0)
    return std::nullopt;
  messageAdded(MessageAdded{chat, row});
  return row;
}

// Called with stateMu_ held, so the row found is still in the same state when setState writes it.
// Without a valid id the match goes by age: with A and then B both kSent, the first status moves
// B, and the next one moves A because B is no longer kSent.
std::int64_t MessageService::ownRow(const std::string& chat, const std::string& messageId) {
  const std::string author = me();
  if (protocol::IsMessageId(messageId)) return store::MessageWithId(db_, chat, author, messageId);
  return store::NewestOwnMessageWithStatus(db_, chat, author, store::SendingStatus::kSent);
}

void MessageService::setState(const std::string& chat, const std::string& messageId,
                              store::SendingStatus state) {
  std::int64_t row = 0;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    row = ownRow(chat, messageId);
    if (row == 0) return;
    auto stored = store::QueryMessageById(db_, row);
    // A repeated status ends here, so views hear only of real changes.
    if (!stored || stored->status == state) return;
    // Once it reached the recipient, whatever else happened to a copy of it changes nothing.
    if (stored->status == store::SendingStatus::kDelivered) return;
    store::SetSendingStatus(db_, row, state);
  }
  deliveryChanged(DeliveryChanged{chat, row, state});
}

// In a status, Sender names the one the message was for, so it is passed on as the chat. A Body
// other than the three handled here is ignored.
void MessageService::OnStatus(const protocol::VuruzMessage& status) {
  if (status.Body == "delivered") {
    // Only a server that knows ids says it, and only with the id.
    if (!protocol::IsMessageId(status.ID)) return;
    setState(status.Sender, status.ID, store::SendingStatus::kDelivered);
  } else if (status.Body == "delivered_offline") {
    Logf("Message to %s stored for offline delivery", status.Sender.c_str());
    setState(status.Sender, status.ID, store::SendingStatus::kQueued);
  } else if (status.Body == "not_sent") {
    Logf("Message to %s not sent: %s", status.Sender.c_str(), status.Error.c_str());
    setState(status.Sender, status.ID, store::SendingStatus::kNotSent);
  }
}

// Insists on a valid id: the older rule could pick another row, and setState never moves a row out
// of kDelivered again.
void MessageService::MeshDelivered(const protocol::VuruzMessage& m) {
  if (m.Type != types::kMsg || m.Recipient.empty() || !protocol::IsMessageId(m.ID)) return;
  setState(m.Recipient, m.ID, store::SendingStatus::kDelivered);
}

// Takes a message without an id too; ownRow then picks the newest row still kSent.
void MessageService::NotSent(const protocol::VuruzMessage& m) {
  if (m.Type != types::kMsg || m.Recipient.empty()) return;
  setState(m.Recipient, m.ID, store::SendingStatus::kNotSent);
}

// Rows are chosen by author and status alone, so a message sent in the new session before this
// runs would be shown as not sent as well.
void MessageService::SessionStarted() {
  const std::string author = me();
  if (author.empty()) return;
  std::vector<std::pair<std::string, std::int64_t>> moved;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    moved = store::MoveOwnSendingStatus(db_, author, store::SendingStatus::kSent,
                                        store::SendingStatus::kNotSent);
  }
  if (!moved.empty())
    Logf("%zu message(s) sent before this session heard nothing back: shown not sent",
         moved.size());
  for (const auto& [chat, row] : moved)
    deliveryChanged(DeliveryChanged{chat, row, store::SendingStatus::kNotSent});
}

bool MessageService::Retry(const std::string& chat, std::int64_t rowId, const SendFn& via) {
  auto row = store::QueryMessageById(db_, rowId);
  const std::string author = me();
  if (!row || row->author != author) return false;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    // Set before the envelope is queued, so an answer to this attempt, however quick, comes after
    // kSent and is not overwritten by it.
    store::SetSendingStatus(db_, rowId, store::SendingStatus::kSent);
  }
  deliveryChanged(DeliveryChanged{chat, rowId, store::SendingStatus::kSent});
  protocol::VuruzMessage m;
  m.Type = std::string(types::kMsg);
  m.Sender = author;
  m.Recipient = chat;
  m.Body = row->body;
  m.ID = row->messageId;
  queue(std::move(m), via);
  return true;
}

}  // namespace velto::app
