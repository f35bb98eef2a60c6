#pragma once
// G.711 µ-law, the classic bias-and-segment form: one byte per 16-bit sample.
#include <cstdint>
#include <span>
#include <vector>

namespace velto::audio {

// µ-law silence: what 0 encodes to.
inline constexpr std::uint8_t kPcmuSilence = 0xFF;

std::uint8_t encodePCMUSample(std::int16_t sample);
std::int16_t decodePCMUSample(std::uint8_t byte);

std::vector<std::uint8_t> encodePCMUFrame(std::span<const std::int16_t> samples);
std::vector<std::int16_t> decodePCMUFrame(std::span<const std::uint8_t> bytes);

}  // namespace velto::audio
