/*
 * Keeps the playing cues as a list of voices and adds them into one 16-bit block per Mix call. Add
 * and Mix may run on different threads, so both hold mu_.
 */
#include "media/audio/sound_mixer.hpp"

#include <algorithm>
#include <cmath>

namespace velto::audio {

bool SoundMixer::Add(std::vector<float> samples) {
  if (samples.empty()) return false;
  std::lock_guard lock(mu_);
  if (voices_.size() >= maxVoices_) return false;
  voices_.push_back(Voice{std::move(samples), 0});
  return true;
}

bool SoundMixer::Mix(std::span<std::int16_t> out) {
  std::lock_guard lock(mu_);
  if (voices_.empty()) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return false;
  }
  acc_.assign(out.size(), 0.0f);
  for (auto it = voices_.begin(); it != voices_.end();) {
    // A voice with 100 samples left adds only 100 to a block of 480; it is then erased, freeing
    // its place for Add.
    const std::size_t n = std::min(out.size(), it->samples.size() - it->pos);
    for (std::size_t i = 0; i < n; ++i) acc_[i] += it->samples[it->pos + i];
    it->pos += n;
    it = it->pos >= it->samples.size() ? voices_.erase(it) : std::next(it);
  }
  // Overlapping loud cues saturate instead of wrapping round into noise.
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Voices at 0.75 and 0.5 sum to 1.25, which scales to 40960 and is held at 32767.
    const float v = std::clamp(acc_[i] * 32768.0f, -32768.0f, 32767.0f);
    out[i] = static_cast<std::int16_t>(std::lrint(v));
  }
  return true;
}

std::size_t SoundMixer::ActiveVoices() const {
  std::lock_guard lock(mu_);
  return voices_.size();
}

}  // namespace velto::audio
