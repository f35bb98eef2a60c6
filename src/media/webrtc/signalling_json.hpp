#pragma once
// The JSON forms of session descriptions ({"type","sdp"}) and ICE candidates ({"candidate",
// "sdpMid","sdpMLineIndex","usernameFragment"}) that travel in the envelopes, and what the stack
// needs from an SDP text to convert between its m-line indexes and the mids.
#include <optional>
#include <string>
#include <vector>

namespace velto::webrtc {

struct SessionDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;  // "candidate:..." (empty: end of candidates)
  std::optional<std::string> sdpMid;
  std::optional<int> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

std::string DescriptionToJson(const SessionDescription& description);
// Empty error on success. The type must be expectedType; the sdp must hold a media section.
std::string ParseDescription(const std::string& json, const std::string& expectedType,
                             SessionDescription& out);

std::string CandidateToJson(const IceCandidate& candidate);
// Needs a candidate text and at least one of sdpMid and sdpMLineIndex.
std::string ParseCandidate(const std::string& json, IceCandidate& out);

// Per media section, in order: its "a=mid" (empty when it has none) and its ICE user fragment
// (the section's own, else the session's).
struct MediaSection {
  std::string kind;  // "audio", "video", "application"
  std::string mid;
  std::string ufrag;
};
std::vector<MediaSection> MediaSections(const std::string& sdp);

// The m-line index a candidate belongs to in sections: sdpMLineIndex when given and in range,
// else the section whose mid is sdpMid. -1 when neither finds one.
int MLineIndexFor(const IceCandidate& candidate, const std::vector<MediaSection>& sections);

}  // namespace velto::webrtc
