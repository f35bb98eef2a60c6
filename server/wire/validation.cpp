/*
 * Checks the values users choose and compares names and group ids, with no state kept between
 * calls. The Check functions return an empty string for an acceptable value, so callers test for
 * empty(). Group ids build on the name rules: the part after the number must itself pass
 * CheckUsername, and NameKey and SameName fold case through the same helper.
 */
#include "server/wire/validation.hpp"

#include <cctype>

namespace velto::server {

namespace {
constexpr std::string_view kGroupPrefix = "convo_";

bool isNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}
}  // namespace

std::string CheckUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return "Username must be 3 to 32 characters long";
  for (char c : name)
    if (!isNameChar(c)) return "Username may contain only letters, digits, '.', '_' and '-'";
  // Group ids share the recipient field with user names; keep the two apart.
  if (NameKey(name).starts_with(kGroupPrefix)) return "Username may not start with \"convo_\"";
  return {};
}

std::string CheckEmail(std::string_view email) {
  if (email.empty() || email.size() > 254 || email.find('@') == std::string_view::npos)
    return "Invalid email address";
  // The address goes into mail headers: no line breaks, no control characters, no blanks.
  for (char c : email) {
    // Where char is signed, a byte from 0x80 up would be negative and fall under the 0x20 test,
    // refusing every non-ASCII address.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',') return "Invalid email address";
  }
  return {};
}

std::string CheckPassword(std::string_view password) {
  if (password.size() < 8) return "Password must be at least 8 characters";
  return {};
}

namespace {

// ASCII only, as the "C" locale the server runs in folds: no locale look-up per character on
// the relay path.
char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string NameKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = foldAscii(c);
  return key;
}

bool SameName(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so names of different lengths cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

bool IsGroupId(std::string_view id) {
  if (!id.starts_with(kGroupPrefix)) return false;
  id.remove_prefix(kGroupPrefix.size());
  std::size_t digits = 0;
  while (digits < id.size() && std::isdigit(static_cast<unsigned char>(id[digits]))) ++digits;
  // The size test comes before id[digits], so "convo_42" is refused here without reading past the
  // end.
  if (digits == 0 || digits > 20 || digits >= id.size() || id[digits] != '_') return false;
  return CheckUsername(id.substr(digits + 1)).empty();
}

bool IsGroupIdOf(std::string_view id, std::string_view creator) {
  if (!IsGroupId(id)) return false;
  std::string_view rest = id.substr(kGroupPrefix.size());
  // Only digits precede the first underscore, so a name with its own stays whole: "convo_7_a_b"
  // gives "a_b".
  std::size_t underscore = rest.find('_');
  return SameName(rest.substr(underscore + 1), creator);
}

long Utf8Length(std::string_view text) {
  long count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    // A stray continuation byte such as 0x80 gives n = 0. A sequence cut short is refused before
    // text[i + k] could run past the end.
    if (n == 0 || i + n > text.size()) return -1;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return -1;
    i += n;
    ++count;
  }
  return count;
}

bool IsPresenceText(std::string_view text) {
  return text == "Online" || text == "Away" || text == "Do Not Disturb" || text == "Invisible";
}

std::string ShownPresence(std::string_view stored) {
  if (stored.empty()) return "Online";
  // Stored text outside the known four also shows as "Offline" and is not passed on.
  if (stored == "Invisible" || !IsPresenceText(stored)) return "Offline";
  return std::string(stored);
}

}  // namespace velto::server
