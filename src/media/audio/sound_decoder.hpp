#pragma once
// Reads one cue file into memory as interleaved float samples at the file's own rate.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velto::audio {

struct DecodedSound {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, -1..1
};

// Nothing for a missing, empty, non-regular or undecodable file, or one with no frames.
// Reads at most max_seconds of audio so an oversized file cannot exhaust memory.
std::optional<DecodedSound> DecodeSoundFile(const std::string& path, double max_seconds);

}  // namespace velto::audio
