#pragma once
// Sums the cues that are playing into one block of output samples.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <vector>

namespace velto::audio {

class SoundMixer {
 public:
  explicit SoundMixer(std::size_t max_voices) : maxVoices_(max_voices) {}

  // samples: interleaved at the output's rate and channel count. False when the mixer already
  // holds max_voices cues; the cue is then dropped rather than queued.
  bool Add(std::vector<float> samples);

  // Fills out with the sum of all voices, saturated to the 16-bit range, and advances them.
  // Returns whether any voice contributed.
  bool Mix(std::span<std::int16_t> out);

  std::size_t ActiveVoices() const;

 private:
  struct Voice {
    std::vector<float> samples;
    std::size_t pos = 0;
  };
  const std::size_t maxVoices_;
  mutable std::mutex mu_;
  std::list<Voice> voices_;
  std::vector<float> acc_;
};

}  // namespace velto::audio
