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

// The first format of the first audio section that is one of ours, with its payload type.
// Empty when the description carries no audio we can send.
std::optional<NegotiatedAudio> NegotiatedAudioCodec(const std::string& sdp,
                                                    const std::vector<AudioCodec>& ours);

}  // namespace velto::webrtc
