#pragma once
// Received messages and received-file notes, and the queries over them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/clock.hpp"
#include "store/database.hpp"

namespace velto::store {

inline constexpr std::int64_t kMessageTypeText = 61;
inline constexpr std::int64_t kMessageTypeFileNote = 68;

// Message insert: a received text (one-to-one or group), type 61.
void InsertMessage(Database& db, std::string_view chat, std::string_view author,
                   std::string_view text, std::int64_t timestamp = NowSeconds());

// File note insert: "[File Received: <name>]" from the peer in the peer's chat, type 68.
void InsertFileNote(Database& db, std::string_view peer, std::string_view fileName,
                    std::int64_t timestamp = NowSeconds());

struct HistoryEntry {
  std::string author;
  std::string body;
};

// History query: every row of the chat, oldest first (rows of the same second in arrival order).
std::vector<HistoryEntry> QueryHistory(Database& db, std::string_view chat);

struct StoredMessage {
  std::int64_t id = 0;
  std::string author;
  std::string body;
  std::int64_t timestamp = 0;
};

// Up to limit rows of the chat that come before the row beforeId in history order, oldest
// first; beforeId 0 gives the newest rows. A beforeId that is not a row of the chat gives none.
std::vector<StoredMessage> QueryHistoryPage(Database& db, std::string_view chat,
                                            std::int64_t beforeId, int limit);

// Recent chats query: at most 20 chat names, the one with the newest row first.
std::vector<std::string> QueryRecentChats(Database& db);

}  // namespace velto::store
