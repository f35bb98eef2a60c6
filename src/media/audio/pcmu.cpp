/*
 * Converts between 16-bit samples and µ-law bytes, with the frame functions applying the
 * single-sample ones to each element, so input and output have the same length.
 */
#include "media/audio/pcmu.hpp"

#include <algorithm>
#include <cstdlib>

namespace velto::audio {

namespace {
// The largest magnitude that still fits in 15 bits once the bias is added: 32635 + 132 = 32767.
constexpr int kClip = 32635;
constexpr int kBias = 0x84;
}  // namespace

std::uint8_t encodePCMUSample(std::int16_t sample) {
  const int sign = sample < 0 ? 1 : 0;
  // Wider than 16 bits, so that -32768 has a magnitude.
  int magnitude = std::abs(static_cast<int>(sample));
  magnitude = std::min(std::min(magnitude, kClip) + kBias, 32767);
  // Finds the segment from the highest set bit. For 1000 the biased magnitude is 1132, whose top
  // bit 0x400 gives exponent 3 and mantissa 1, so the inverted byte is 0xCE.
  int exponent = 7;
  for (int mask = 0x4000; exponent > 0 && (magnitude & mask) == 0; mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<std::uint8_t>(~((sign << 7) | (exponent << 4) | mantissa));
}

std::int16_t decodePCMUSample(std::uint8_t byte) {
  const int v = static_cast<std::uint8_t>(~byte);
  // Undoes the segment shift and then the bias: 0xCE inverts to 0x31, and (8 + 132) << 3 is 1120,
  // less 132 is 988, close to the 1000 it came from.
  const int value = (((v & 0x0F) * 8 + kBias) << ((v >> 4) & 7)) - kBias;
  return static_cast<std::int16_t>((v & 0x80) != 0 ? -value : value);
}

std::vector<std::uint8_t> encodePCMUFrame(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), encodePCMUSample);
  return out;
}

std::vector<std::int16_t> decodePCMUFrame(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> out(bytes.size());
  std::transform(bytes.begin(), bytes.end(), out.begin(), decodePCMUSample);
  return out;
}

}  // namespace velto::audio
