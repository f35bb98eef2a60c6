#pragma once
// Outside text made safe for one log line: only name characters survive, and not too many.
#include <string>
#include <string_view>

namespace velto::server {

std::string LogSafe(std::string_view text);

}  // namespace velto::server
