/*
 * Fits interleaved float samples to an output in two independent steps: changing the channel
 * count, then changing the rate by linear interpolation. ConvertForOutput chains them, and both
 * return a new vector and keep no state. A trailing partial frame is ignored whenever a step has
 * real work to do.
 */
#include "media/audio/sound_convert.hpp"

#include <cmath>
#include <cstddef>

namespace velto::audio {

std::vector<float> ResampleInterleaved(std::span<const float> in, int channels, int in_rate,
                                       int out_rate) {
  if (channels <= 0 || in_rate <= 0 || out_rate <= 0) return {};
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t inFrames = in.size() / ch;
  if (inFrames == 0) return {};
  if (in_rate == out_rate) return {in.begin(), in.begin() + static_cast<long>(inFrames * ch)};

  // Keeps the duration: 441 frames at 44100 Hz become 480 at 48000 Hz.
  const auto outFrames =
      static_cast<std::size_t>(std::llround(static_cast<double>(inFrames) * out_rate / in_rate));
  std::vector<float> out(outFrames * ch);
  // Input frames per output frame. From 24000 to 48000 Hz it is 0.5, so output frame 3 sits at
  // position 1.5, halfway between input frames 1 and 2.
  const double step = static_cast<double>(in_rate) / out_rate;
  for (std::size_t i = 0; i < outFrames; ++i) {
    const double pos = static_cast<double>(i) * step;
    const auto i0 = static_cast<std::size_t>(pos);
    // The last input frame has no successor, so it is blended with itself instead of reading past
    // the end.
    const std::size_t i1 = i0 + 1 < inFrames ? i0 + 1 : inFrames - 1;
    const auto frac = static_cast<float>(pos - static_cast<double>(i0));
    for (std::size_t c = 0; c < ch; ++c) {
      const float a = in[i0 * ch + c];
      const float b = in[i1 * ch + c];
      out[i * ch + c] = a + (b - a) * frac;
    }
  }
  return out;
}

std::vector<float> MapChannels(std::span<const float> in, int in_channels, int out_channels) {
  if (in_channels <= 0 || out_channels <= 0) return {};
  if (in_channels == out_channels) return {in.begin(), in.end()};
  const auto inCh = static_cast<std::size_t>(in_channels);
  const auto outCh = static_cast<std::size_t>(out_channels);
  const std::size_t frames = in.size() / inCh;
  std::vector<float> out(frames * outCh);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < outCh; ++c) {
      float v;
      if (inCh == 1) {
        v = in[f];
      } else if (outCh == 1) {
        // Mono output averages the first two input channels; 0.5 and 0.1 give 0.3.
        v = 0.5f * (in[f * inCh] + in[f * inCh + 1]);
      } else {
        // Output channels beyond the input's repeat its last channel.
        v = in[f * inCh + (c < inCh ? c : inCh - 1)];
      }
      out[f * outCh + c] = v;
    }
  }
  return out;
}

std::vector<float> ConvertForOutput(const DecodedSound& sound, int out_rate, int out_channels) {
  // Channels are mapped first, so the resampler must be given the output's channel count, not the
  // sound's.
  std::vector<float> mapped = MapChannels(sound.samples, sound.channels, out_channels);
  return ResampleInterleaved(mapped, out_channels, sound.sample_rate, out_rate);
}

}  // namespace velto::audio
