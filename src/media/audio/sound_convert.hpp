#pragma once
// Brings a decoded cue to the output's rate and channel count, so every file plays at its own
// speed whatever rate it was recorded at.
#include <span>
#include <vector>

#include "media/audio/sound_decoder.hpp"

namespace velto::audio {

// Linear interpolation: cues are short UI sounds, and this keeps the output free of a
// resampling library.
std::vector<float> ResampleInterleaved(std::span<const float> in, int channels, int in_rate,
                                       int out_rate);

// Mono is copied to every output channel; extra input channels beyond the output's are dropped.
std::vector<float> MapChannels(std::span<const float> in, int in_channels, int out_channels);

std::vector<float> ConvertForOutput(const DecodedSound& sound, int out_rate, int out_channels);

}  // namespace velto::audio
