/*
 * Finds which of our voice codecs an SDP description carries, and under which payload type.
 * AudioFormatsOfOurs walks the text once, collecting the audio section's format list and its
 * rtpmap names, and matches the two only afterwards, because the names come in lines below the
 * list. NegotiatedAudioCodec takes the first match.
 */
#include "media/webrtc/audio_codecs.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

namespace velto::webrtc {

namespace {

// The cast to unsigned char matters: toupper is undefined for negative char values other than EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Accepts a whole number from 0 to 127, the range of a 7-bit RTP payload type: "111" passes, while
// "111a", "128" and an empty text give nullopt.
std::optional<int> parseInt(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 127)
    return std::nullopt;
  return value;
}

}  // namespace

const char* AudioCodecName(AudioCodec codec) {
  return codec == AudioCodec::Opus ? "OPUS" : "PCMU";
}

std::vector<AudioCodec> DefaultAudioCodecs() {
  return {AudioCodec::Opus, AudioCodec::PCMU};
}

std::vector<NegotiatedAudio> AudioFormatsOfOurs(const std::string& sdp,
                                                const std::vector<AudioCodec>& ours) {
  std::istringstream lines(sdp);
  std::string line;
  bool inAudio = false, seenAudio = false;
  std::vector<int> formats;
  std::map<int, std::string> encodings;  // payload type → encoding name, upper case
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      if (seenAudio) break;  // only the first audio section counts
      inAudio = line.rfind("m=audio ", 0) == 0;
      if (!inAudio) continue;
      seenAudio = true;
      // For "audio 9 UDP/TLS/RTP/SAVPF 111 0", words 0 to 2 are kind, port and protocol, so
      // formats becomes {111, 0}.
      std::istringstream words(line.substr(2));
      std::string word;
      for (int i = 0; words >> word; ++i)
        if (i >= 3)
          if (auto pt = parseInt(word)) formats.push_back(*pt);
    } else if (inAudio && line.rfind("a=rtpmap:", 0) == 0) {
      const auto space = line.find(' ');
      const auto slash = line.find('/', space);
      if (space == std::string::npos) continue;
      // "a=rtpmap:111 opus/48000/2" has its space at 12 and its slash at 17: key 111, name of 17 -
      // 12 - 1 = 4 letters, stored as OPUS.
      if (auto pt = parseInt(line.substr(9, space - 9)))
        encodings[*pt] = upper(line.substr(
            space + 1, slash == std::string::npos ? std::string::npos : slash - space - 1));
    }
  }
  std::vector<NegotiatedAudio> found;
  // The outer loop runs over the section's formats, so its order decides the result, not the order
  // of ours.
  for (int pt : formats) {
    std::string name = encodings.count(pt) != 0 ? encodings[pt] : "";
    if (name.empty() && pt == kPcmuPayloadType) name = "PCMU";  // static type, rtpmap optional
    for (AudioCodec codec : ours)
      if (name == AudioCodecName(codec) &&
          std::none_of(found.begin(), found.end(),
                       [codec](const NegotiatedAudio& f) { return f.codec == codec; }))
        found.push_back({codec, pt});
  }
  return found;
}

std::optional<NegotiatedAudio> NegotiatedAudioCodec(const std::string& sdp,
                                                    const std::vector<AudioCodec>& ours) {
  const auto found = AudioFormatsOfOurs(sdp, ours);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace velto::webrtc
