#include "media/webrtc/human_size.hpp"

#include <cstdio>

namespace velto::webrtc {

std::string humanSize(std::int64_t bytes) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = kKB * 1024;
  constexpr std::int64_t kGB = kMB * 1024;
  if (bytes < kKB) return std::to_string(bytes) + " B";
  const char* unit = "GB";
  double scaled = static_cast<double>(bytes) / static_cast<double>(kGB);
  if (bytes < kMB) {
    unit = "KB";
    scaled = static_cast<double>(bytes) / static_cast<double>(kKB);
  } else if (bytes < kGB) {
    unit = "MB";
    scaled = static_cast<double>(bytes) / static_cast<double>(kMB);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", scaled, unit);
  return text;
}

}  // namespace velto::webrtc
