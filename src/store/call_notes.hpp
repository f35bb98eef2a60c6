#pragma once
// The line a finished call leaves in its conversation ("Call, 3:12", "Missed call from bob",
// "Declined"), kept with the messages so the history shows it after a restart.
#include <cstdint>
#include <string_view>

#include "store/clock.hpp"
#include "store/database.hpp"

namespace velto::store {

inline constexpr std::int64_t kMessageTypeCallNote = 70;
// The author of the lines the system itself writes into a conversation.
inline constexpr std::string_view kSystemAuthor = "system";

// Call note insert: the line under author "system" in the peer's chat, type 70.
void InsertCallNote(Database& db, std::string_view peer, std::string_view text,
                    std::int64_t timestamp = NowSeconds());

}  // namespace velto::store
