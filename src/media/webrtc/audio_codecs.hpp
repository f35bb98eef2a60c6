#pragma once
// The voice codecs a call may carry, in the order they are offered: Opus first, PCMU as the
// fallback that every peer speaks. The answer's first audio format is the one both sides send.
#include <optional>
#include <string>
#include <vector>

namespace velto::webrtc {

enum class AudioCodec { Opus, PCMU };

inline constexpr int kOpusPayloadType = 111;
inline constexpr int kPcmuPayloadType = 0;

const char* AudioCodecName(AudioCodec codec);  // "OPUS", "PCMU"
std::vector<AudioCodec> DefaultAudioCodecs();

struct NegotiatedAudio {
  AudioCodec codec;
  int payloadType;
};

// The formats of the first audio section that are ours, in the section's order, each with the
// payload type the description gives it (the first, for a codec listed twice). A peer numbers
// its dynamic types as it likes: Opus is 111 only by habit.
std::vector<NegotiatedAudio> AudioFormatsOfOurs(const std::string& sdp,
                                                const std::vector<AudioCodec>& ours);
// The first of those: the codec an answer chose. Empty when the description carries no audio we
// can send.
std::optional<NegotiatedAudio> NegotiatedAudioCodec(const std::string& sdp,
                                                    const std::vector<AudioCodec>& ours);

}  // namespace velto::webrtc
