#pragma once
// A byte count as shown to the user: "1023 B", "1.0 KB", "3.4 MB", "1.0 GB".
#include <cstdint>
#include <string>

namespace velto::webrtc {

std::string humanSize(std::int64_t bytes);

}  // namespace velto::webrtc
