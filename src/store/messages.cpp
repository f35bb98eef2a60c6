#include "store/messages.hpp"

#include <algorithm>
#include <cstdint>

namespace velto::store {

void InsertMessage(Database& db, std::string_view chat, std::string_view author,
                   std::string_view text, std::int64_t timestamp) {
  db.Run(
      "INSERT INTO Messages (chatname, author, body_xml, timestamp, type) VALUES (?, ?, ?, ?, 61)",
      {chat, author, text, timestamp});
}

namespace {
Param idParam(std::string_view messageId) {
  if (messageId.empty()) return Param::Null{};
  return messageId;
}
}  // namespace

std::int64_t InsertReceivedMessage(Database& db, std::string_view chat, std::string_view author,
                                   std::string_view text, std::string_view messageId,
                                   std::int64_t timestamp) {
  std::int64_t id = 0;
  // A row that is there already returns nothing.
  db.Run(
      "INSERT OR IGNORE INTO Messages (chatname, author, body_xml, timestamp, type, message_id) "
      "VALUES (?, ?, ?, ?, 61, ?) RETURNING id",
      {chat, author, text, timestamp, idParam(messageId)},
      [&](const Row& row) { id = row.Int(0); });
  return id;
}

std::int64_t InsertOwnMessage(Database& db, std::string_view chat, std::string_view author,
                              std::string_view text, SendingStatus status, std::int64_t timestamp,
                              std::string_view messageId) {
  std::int64_t id = 0;
  db.Run(
      "INSERT INTO Messages (chatname, author, body_xml, timestamp, type, sending_status, "
      "message_id) VALUES (?, ?, ?, ?, 61, ?, ?) RETURNING id",
      {chat, author, text, timestamp, static_cast<std::int64_t>(status), idParam(messageId)},
      [&](const Row& row) { id = row.Int(0); });
  return id;
}

std::int64_t MessageWithId(Database& db, std::string_view chat, std::string_view author,
                           std::string_view messageId) {
  std::int64_t id = 0;
  if (messageId.empty()) return 0;
  db.Run("SELECT id FROM Messages WHERE chatname = ? AND author = ? AND message_id = ?",
         {chat, author, messageId}, [&](const Row& row) { id = row.Int(0); });
  return id;
}

void SetSendingStatus(Database& db, std::int64_t id, SendingStatus status) {
  db.Run("UPDATE Messages SET sending_status = ? WHERE id = ?",
         {static_cast<std::int64_t>(status), id});
}

std::vector<std::pair<std::string, std::int64_t>> MoveOwnSendingStatus(Database& db,
                                                                       std::string_view author,
                                                                       SendingStatus from,
                                                                       SendingStatus to) {
  std::vector<std::pair<std::string, std::int64_t>> moved;
  db.Run("SELECT chatname, id FROM Messages WHERE author = ? AND sending_status = ? ORDER BY id",
         {author, static_cast<std::int64_t>(from)},
         [&](const Row& row) { moved.emplace_back(row.Text(0), row.Int(1)); });
  for (const auto& [chat, id] : moved)
    db.Run("UPDATE Messages SET sending_status = ? WHERE id = ? AND sending_status = ?",
           {static_cast<std::int64_t>(to), id, static_cast<std::int64_t>(from)});
  return moved;
}

std::int64_t NewestOwnMessageWithStatus(Database& db, std::string_view chat,
                                        std::string_view author, SendingStatus status) {
  std::int64_t id = 0;
  // The higher id wins when several messages share a timestamp.
  db.Run(
      "SELECT id FROM Messages WHERE chatname = ? AND author = ? AND sending_status = ? "
      "ORDER BY timestamp DESC, id DESC LIMIT 1",
      {chat, author, static_cast<std::int64_t>(status)}, [&](const Row& row) { id = row.Int(0); });
  return id;
}

std::optional<StoredMessage> QueryMessageById(Database& db, std::int64_t id) {
  std::optional<StoredMessage> found;
  db.Run(
      "SELECT id, author, body_xml, timestamp, sending_status, message_id FROM Messages "
      "WHERE id = ?",
      {id}, [&](const Row& row) {
        found = StoredMessage{row.Int(0),
                              row.Text(1),
                              row.Text(2),
                              row.Int(3),
                              static_cast<SendingStatus>(row.Int(4)),
                              row.Text(5)};
      });
  return found;
}

void InsertFileNote(Database& db, std::string_view peer, std::string_view fileName,
                    std::int64_t timestamp) {
  std::string note = "[File Received: ";
  note.append(fileName);
  note.push_back(']');
  // A file note sits in the peer's chat with the peer as author too; for a.txt the text is "[File
  // Received: a.txt]".
  db.Run(
      "INSERT INTO Messages (chatname, author, body_xml, timestamp, type) VALUES (?, ?, ?, ?, 68)",
      {peer, peer, note, timestamp});
}

std::vector<HistoryEntry> QueryHistory(Database& db, std::string_view chat) {
  std::vector<HistoryEntry> rows;
  db.Run("SELECT author, body_xml FROM Messages WHERE chatname = ? ORDER BY timestamp ASC, id ASC",
         {chat}, [&](const Row& row) {
           rows.push_back({row.Text(0), row.Text(1)});
         });
  return rows;
}

std::vector<StoredMessage> QueryHistoryPage(Database& db, std::string_view chat,
                                            std::int64_t beforeId, int limit) {
  std::vector<StoredMessage> rows;
  if (limit <= 0) return rows;
  auto collect = [&](const Row& row) {
    rows.push_back(
        {row.Int(0), row.Text(1), row.Text(2), row.Int(3), static_cast<SendingStatus>(row.Int(4))});
  };
  // Keyset paging in the history query's order, (timestamp, id), so each page is a range of the
  // (chatname, timestamp, id) index. Undated rows sort first there; they come last here.
  const char* kUndated =
      "SELECT id, author, body_xml, timestamp, sending_status FROM Messages "
      "WHERE chatname = ?1 AND timestamp IS NULL AND id < ?2 ORDER BY id DESC LIMIT ?3";
  // 0 asks for the newest page; other values are the id of a message, and the page ends just
  // before it.
  if (beforeId == 0) {
    db.Run(
        "SELECT id, author, body_xml, timestamp, sending_status FROM Messages WHERE chatname = ? "
        "AND timestamp IS NOT NULL ORDER BY timestamp DESC, id DESC LIMIT ?",
        {chat, limit}, collect);
    // The dated rows have been dealt with, so the undated query below must accept ids from the
    // top.
    beforeId = INT64_MAX;
  } else {
    bool found = false, undated = false;
    std::int64_t stamp = 0;
    db.Run("SELECT timestamp FROM Messages WHERE id = ? AND chatname = ?", {beforeId, chat},
           [&](const Row& row) {
             found = true;
             // Kept apart from stamp, because Int reads NULL as 0, which is also a valid
             // timestamp.
             undated = row.IsNull(0);
             stamp = row.Int(0);
           });
    // An id that is unknown or belongs to another chat gives an empty page.
    if (!found) return rows;
    // Before an undated message there are only undated ones, so the dated query is skipped and
    // beforeId keeps its value as their limit.
    if (!undated) {
      // Pairs compare by timestamp, then id: before (100, 7) come (100, 6) and (99, 12), but not
      // (100, 8).
      db.Run(
          "SELECT id, author, body_xml, timestamp, sending_status FROM Messages "
          "WHERE chatname = ? AND (timestamp, id) < (?, ?) AND timestamp IS NOT NULL "
          "ORDER BY timestamp DESC, id DESC LIMIT ?",
          {chat, stamp, beforeId, limit}, collect);
      beforeId = INT64_MAX;
    }
  }
  // Undated rows only fill what is left: with a limit of 50 and 30 dated rows, up to 20 are added.
  if (static_cast<int>(rows.size()) < limit) {
    db.Run(kUndated, {chat, beforeId, limit - static_cast<int>(rows.size())}, collect);
  }
  // Collected newest first for the LIMIT, returned oldest first like QueryHistory.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string> QueryRecentChats(Database& db) {
  std::vector<std::string> chats;
  for (RecentChat& c : QueryRecentChatPreviews(db)) chats.push_back(std::move(c.chat));
  return chats;
}

}  // namespace velto::store

namespace velto::store {

// The recursion steps to the next greater chat name until MIN finds none and yields NULL, which
// the later conditions filter out; an empty table gives that NULL at once and so an empty list. At
// most 20 chats are returned, the one with the latest inserted id first.
std::vector<RecentChat> QueryRecentChatPreviews(Database& db) {
  std::vector<RecentChat> chats;
  // Walks the chat names through the (chatname) index one seek at a time and takes each chat's
  // highest id the same way, so the cost follows the number of chats, not of messages.
  db.Run(
      "WITH RECURSIVE names(name) AS ("
      " SELECT MIN(chatname) FROM Messages"
      " UNION ALL"
      " SELECT (SELECT MIN(chatname) FROM Messages WHERE chatname > names.name) FROM names"
      " WHERE names.name IS NOT NULL),"
      " newest(id) AS (SELECT (SELECT MAX(id) FROM Messages WHERE chatname = names.name)"
      " FROM names WHERE names.name IS NOT NULL) "
      "SELECT m.chatname, m.author, m.body_xml, m.timestamp FROM newest "
      "JOIN Messages m ON m.id = newest.id ORDER BY m.id DESC LIMIT 20",
      {}, [&](const Row& row) {
        chats.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
      });
  return chats;
}

}  // namespace velto::store
