#pragma once
// Whether one network namespace reaches an address, by one ping from inside it. Tests use it to
// show that a path they cut really is cut, so anything but an answer or a clear "no way there"
// (ping missing, the namespace gone, a socket refused) throws instead of reading as "cut".
#include <string>

namespace velto::testing {

enum class PingOutcome { Answered, Unreachable };

// Throws std::runtime_error when ping could not tell.
PingOutcome PingFrom(const std::string& netns, const std::string& address);

}  // namespace velto::testing
