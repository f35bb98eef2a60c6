#pragma once
// Times in the store are whole seconds since 1970-01-01 UTC.
#include <chrono>
#include <cstdint>

namespace velto::store {

inline std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velto::store
