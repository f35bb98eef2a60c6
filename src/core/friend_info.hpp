#pragma once
// One contact as shown in lists, and the presence codes of the Contacts table.
#include <cstdint>
#include <string>

namespace velto::app {

struct FriendInfo {
  std::string Username;
  std::string Status;
  std::string Avatar;
  std::string Mood;
  std::string DisplayName;
  bool operator==(const FriendInfo&) const = default;
};

// The echo entry that heads every friend list; it exists only in memory.
FriendInfo EchoEntry();
inline constexpr const char* kEchoName = "Echo / Sound Test Service";

// "Online" 1, "Away" 2, "Do Not Disturb" 3, anything else 0 (exact, case-sensitive).
std::int64_t PresenceCode(const std::string& presence);
// 1, 2, 3 back to their texts; every other code reads as "Offline".
std::string PresenceText(std::int64_t code);

}  // namespace velto::app
