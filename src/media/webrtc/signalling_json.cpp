/*
 * Converts session descriptions and ICE candidates to and from JSON, and reads from SDP text what
 * is needed to match a candidate to its media section. The parsers report bad input as an error
 * text, empty on success, and check a field's kind before reading it. MediaSections serves both to
 * reject a description without media and to supply the list that MLineIndexFor searches.
 */
#include "media/webrtc/signalling_json.hpp"

#include <nlohmann/json.hpp>
#include <sstream>

namespace velto::webrtc {

using nlohmann::json;

std::string DescriptionToJson(const SessionDescription& description) {
  return json{{"type", description.type}, {"sdp", description.sdp}}.dump();
}

std::string ParseDescription(const std::string& text, const std::string& expectedType,
                             SessionDescription& out) {
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into an error.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "session description is not a JSON object";
  const auto type = j.find("type");
  const auto sdp = j.find("sdp");
  if (type == j.end() || !type->is_string()) return "session description has no type";
  if (sdp == j.end() || !sdp->is_string()) return "session description has no sdp";
  if (type->get<std::string>() != expectedType)
    return "expected a session description of type " + expectedType + ", got " +
           type->get<std::string>();
  // The fields are filled before the SDP is checked, so out may hold a rejected description; the
  // returned text decides.
  out.type = type->get<std::string>();
  out.sdp = sdp->get<std::string>();
  if (out.sdp.rfind("v=0", 0) != 0 || MediaSections(out.sdp).empty())
    return "session description holds no media";
  return {};
}

std::string CandidateToJson(const IceCandidate& c) {
  json j{{"candidate", c.candidate}};
  // Absent fields are written as null, which ParseCandidate reads back as absent because null is
  // neither a string nor a number.
  j["sdpMid"] = c.sdpMid ? json(*c.sdpMid) : json(nullptr);
  j["sdpMLineIndex"] = c.sdpMLineIndex ? json(*c.sdpMLineIndex) : json(nullptr);
  j["usernameFragment"] = c.usernameFragment ? json(*c.usernameFragment) : json(nullptr);
  return j.dump();
}

std::string ParseCandidate(const std::string& text, IceCandidate& out) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "ICE candidate is not a JSON object";
  const auto candidate = j.find("candidate");
  if (candidate == j.end() || !candidate->is_string()) return "ICE candidate has no candidate";
  out = {};
  out.candidate = candidate->get<std::string>();
  // An empty text passes, as it marks the end of candidates; it still needs a mid or an index
  // below.
  if (!out.candidate.empty() && out.candidate.rfind("candidate:", 0) != 0)
    return "ICE candidate text does not start with candidate:";
  if (out.candidate.find_first_of("\r\n") != std::string::npos)
    return "ICE candidate text holds a line break";
  if (auto mid = j.find("sdpMid"); mid != j.end() && mid->is_string())
    out.sdpMid = mid->get<std::string>();
  // A negative or fractional index counts as absent, so the candidate then needs a mid. One such
  // as 70000 is an error even when a mid is given.
  if (auto index = j.find("sdpMLineIndex"); index != j.end() && index->is_number_unsigned()) {
    const auto value = index->get<std::uint64_t>();
    if (value > 65535) return "ICE candidate has an sdpMLineIndex out of range";
    out.sdpMLineIndex = static_cast<int>(value);
  }
  if (auto ufrag = j.find("usernameFragment"); ufrag != j.end() && ufrag->is_string())
    out.usernameFragment = ufrag->get<std::string>();
  if (!out.sdpMid && !out.sdpMLineIndex)
    return "ICE candidate has neither sdpMid nor sdpMLineIndex";
  return {};
}

// Walks the SDP line by line; an attribute belongs to the last "m=" line above it. A user fragment
// before the first section is the session's and is given at the end to sections without their own,
// while a mid there is ignored.
std::vector<MediaSection> MediaSections(const std::string& sdp) {
  std::vector<MediaSection> sections;
  std::string sessionUfrag;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      MediaSection section;
      // For "m=audio 9 ..." the space is at 7, so 5 characters from position 2 give "audio".
      section.kind = line.substr(
          2, line.find(' ') == std::string::npos ? std::string::npos : line.find(' ') - 2);
      sections.push_back(std::move(section));
    } else if (line.rfind("a=mid:", 0) == 0 && !sections.empty()) {
      sections.back().mid = line.substr(6);
    } else if (line.rfind("a=ice-ufrag:", 0) == 0) {
      (sections.empty() ? sessionUfrag : sections.back().ufrag) = line.substr(12);
    }
  }
  for (auto& section : sections)
    if (section.ufrag.empty()) section.ufrag = sessionUfrag;
  return sections;
}

// An empty mid is skipped because it would match the first section that has none. A mid that
// matches nothing falls back to the index, whose lower bound is not checked here; ParseCandidate
// yields only 0 to 65535.
int MLineIndexFor(const IceCandidate& candidate, const std::vector<MediaSection>& sections) {
  // The mid names the section for sure; the index is the older, positional form.
  if (candidate.sdpMid && !candidate.sdpMid->empty())
    for (std::size_t i = 0; i < sections.size(); ++i)
      if (sections[i].mid == *candidate.sdpMid) return static_cast<int>(i);
  if (candidate.sdpMLineIndex && *candidate.sdpMLineIndex < static_cast<int>(sections.size()))
    return *candidate.sdpMLineIndex;
  return -1;
}

}  // namespace velto::webrtc
