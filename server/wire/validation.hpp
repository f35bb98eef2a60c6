#pragma once
// The rules for what users may choose: names, addresses, passwords, groups, presence texts.
#include <string>
#include <string_view>

namespace velto::server {

// An empty result means the value is acceptable; otherwise the reason shown to the user.
std::string CheckUsername(std::string_view name);
std::string CheckEmail(std::string_view email);
std::string CheckPassword(std::string_view password);

// The case-insensitive key a user name is unique under (names are ASCII by the rules above).
std::string NameKey(std::string_view name);
bool SameName(std::string_view a, std::string_view b);

// "convo_" + decimal digits + "_" + the creator's name.
bool IsGroupId(std::string_view id);
bool IsGroupIdOf(std::string_view id, std::string_view creator);
// Number of UTF-8 code points, or -1 when the text is not valid UTF-8.
long Utf8Length(std::string_view text);

// "Online", "Away", "Do Not Disturb", "Invisible".
bool IsPresenceText(std::string_view text);
// What friends see for a stored presence: "Invisible" shows as "Offline".
std::string ShownPresence(std::string_view stored);

}  // namespace velto::server
