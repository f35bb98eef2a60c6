#include "protocol/field_key.hpp"

#include <cstring>

namespace velto::protocol {

std::string_view FoldKey(std::string_view key, std::span<char> buf) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < key.size();) {
    if (n == buf.size()) return {};
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
    } else if (c == 0xC5 && i + 1 < key.size() && key[i + 1] == '\xBF') {
      buf[n++] = 's';
      i += 2;
    } else if (c == 0xE2 && i + 2 < key.size() && key[i + 1] == '\x84' && key[i + 2] == '\xAA') {
      buf[n++] = 'k';
      i += 3;
    } else {
      return {};
    }
  }
  return {buf.data(), n};
}

int FindKey(std::string_view folded, std::span<const std::string_view> names) {
  if (folded.empty()) return -1;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == folded.size() &&
        std::memcmp(names[i].data(), folded.data(), folded.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

}  // namespace velto::protocol
