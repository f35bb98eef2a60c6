#pragma once
// Received messages and received-file notes, and the queries over them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/clock.hpp"
#include "store/database.hpp"

namespace velto::store {

inline constexpr std::int64_t kMessageTypeText = 61;
inline constexpr std::int64_t kMessageTypeFileNote = 68;

// Message insert: a received text (one-to-one or group), type 61.
void InsertMessage(Database& db, std::string_view chat, std::string_view author,
                   std::string_view text, std::int64_t timestamp = NowSeconds());

// A received text with its sender's id (empty: none), type 61. Stored once per chat, author and
// id: returns the new row's id, or 0 when the message is there already (or the insert failed).
std::int64_t InsertReceivedMessage(Database& db, std::string_view chat, std::string_view author,
                                   std::string_view text, std::string_view messageId,
                                   std::int64_t timestamp = NowSeconds());

// What became of a message the user sent, in `sending_status` (received rows keep NULL).
enum class SendingStatus : std::int64_t {
  kNone = 0,       // a received row
  kSent = 1,       // handed to the Vuruz or the mesh
  kQueued = 2,     // the Vuruz keeps it until the recipient comes online
  kNotSent = 3,    // neither the Vuruz nor the mesh took it
  kDelivered = 4,  // written to the recipient's connection, or acknowledged by their node
};

struct StoredMessage {
  std::int64_t id = 0;
  std::string author;
  std::string body;
  std::int64_t timestamp = 0;
  SendingStatus status = SendingStatus::kNone;
  std::string messageId;  // empty for rows without one
};

// A message the user sent, stored like a received one (type 61) with author = the user and its
// sending status; returns its row id (0 when the insert failed).
std::int64_t InsertOwnMessage(Database& db, std::string_view chat, std::string_view author,
                              std::string_view text, SendingStatus status,
                              std::int64_t timestamp = NowSeconds(),
                              std::string_view messageId = {});

// The row of the chat written by author under messageId; 0 when there is none.
std::int64_t MessageWithId(Database& db, std::string_view chat, std::string_view author,
                           std::string_view messageId);

void SetSendingStatus(Database& db, std::int64_t id, SendingStatus status);
// Moves every row of author in status `from` to `to`; returns each moved row as (chat, id).
std::vector<std::pair<std::string, std::int64_t>> MoveOwnSendingStatus(Database& db,
                                                                       std::string_view author,
                                                                       SendingStatus from,
                                                                       SendingStatus to);

// The newest row of the chat written by author whose status is `status`; 0 when there is none.
std::int64_t NewestOwnMessageWithStatus(Database& db, std::string_view chat,
                                        std::string_view author, SendingStatus status);

// One row by id, or nothing.
std::optional<StoredMessage> QueryMessageById(Database& db, std::int64_t id);

// File note insert: "[File Received: <name>]" from the peer in the peer's chat, type 68.
void InsertFileNote(Database& db, std::string_view peer, std::string_view fileName,
                    std::int64_t timestamp = NowSeconds());

struct HistoryEntry {
  std::string author;
  std::string body;
};

// History query: every row of the chat, oldest first (rows of the same second in arrival order).
std::vector<HistoryEntry> QueryHistory(Database& db, std::string_view chat);

// Up to limit rows of the chat that come before the row beforeId in history order, oldest
// first; beforeId 0 gives the newest rows. A beforeId that is not a row of the chat gives none.
std::vector<StoredMessage> QueryHistoryPage(Database& db, std::string_view chat,
                                            std::int64_t beforeId, int limit);

// Recent chats query: at most 20 chat names, the one with the newest row first.
std::vector<std::string> QueryRecentChats(Database& db);

// The same chats, each with its newest row, for a list with a one-line preview.
struct RecentChat {
  std::string chat;
  std::string author;
  std::string body;
  std::int64_t timestamp = 0;
};
std::vector<RecentChat> QueryRecentChatPreviews(Database& db);

}  // namespace velto::store
