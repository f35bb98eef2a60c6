#pragma once
// Files received over a call's data channel.
#include <cstdint>
#include <string_view>

#include "store/database.hpp"

namespace velto::store {

struct ReceivedTransfer {
  std::string_view peer;
  std::string_view fileName;  // as announced by the peer
  std::string_view filePath;  // where it was saved
  std::int64_t fileSize = 0;  // as announced
  std::int64_t bytesReceived = 0;
};

// Transfer insert: type 2 (from the partner), status 8 (complete and saved).
void InsertTransfer(Database& db, const ReceivedTransfer& transfer);

}  // namespace velto::store
