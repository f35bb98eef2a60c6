// The texts a peer sends for a call: session descriptions, candidates, and the SDP they carry.
// None may crash the client, and a candidate that parses always names a section or is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/webrtc/signalling_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  velto::webrtc::SessionDescription description;
  if (velto::webrtc::ParseDescription(text, "offer", description).empty()) {
    const auto sections = velto::webrtc::MediaSections(description.sdp);
    if (sections.empty()) __builtin_trap();  // a parsed description always has media
  }
  velto::webrtc::IceCandidate candidate;
  if (velto::webrtc::ParseCandidate(text, candidate).empty()) {
    const auto sections = velto::webrtc::MediaSections(text);
    const int index = velto::webrtc::MLineIndexFor(candidate, sections);
    if (index < -1 || index >= static_cast<int>(sections.size())) __builtin_trap();
  }
  velto::webrtc::MediaSections(text);
  return 0;
}
