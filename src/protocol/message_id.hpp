#pragma once
// The identity a chat message carries in its `id`: 128 random bits as 32 lowercase hexadecimal
// digits. Anything else in the field is treated as no identity at all, so a peer cannot make a
// row key of any length or spelling.
#include <cstddef>
#include <string_view>

namespace velto::protocol {

inline constexpr std::size_t kMessageIdDigits = 32;

inline bool IsMessageId(std::string_view id) {
  if (id.size() != kMessageIdDigits) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace velto::protocol
