/*
 * Keeps a text's first 64 characters, turning all but letters, digits, '.', '_' and '-' into '?'.
 */
#include "server/wire/log_text.hpp"

#include <cctype>

namespace velto::server {

std::string LogSafe(std::string_view text) {
  constexpr std::size_t kMax = 64;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    out.push_back(plain ? c : '?');
  }
  // Exactly 64 characters get no dots; 65 give 67.
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace velto::server
