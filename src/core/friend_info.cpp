/*
 * Builds the built-in echo contact and converts presence between text and number; an unknown text
 * becomes 0 and reads back as "Offline".
 */
#include "core/friend_info.hpp"

namespace velto::app {

FriendInfo EchoEntry() {
  return FriendInfo{kEchoName, "Online", "", "Call me to test your microphone.", kEchoName};
}

std::int64_t PresenceCode(const std::string& presence) {
  if (presence == "Online") return 1;
  if (presence == "Away") return 2;
  if (presence == "Do Not Disturb") return 3;
  return 0;
}

std::string PresenceText(std::int64_t code) {
  switch (code) {
    case 1:
      return "Online";
    case 2:
      return "Away";
    case 3:
      return "Do Not Disturb";
    default:
      return "Offline";
  }
}

}  // namespace velto::app
