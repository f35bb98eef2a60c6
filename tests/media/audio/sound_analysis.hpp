#pragma once
// Measures a recording: how long it sounds, at what pitch, and which tones it holds.
#include <cstdint>
#include <span>

namespace velto::audio::testing {

struct Sounding {
  double start = 0;     // seconds into the recording
  double duration = 0;  // first to last loud 10 ms window; 0 when silent
};

Sounding FindSounding(std::span<const std::int16_t> samples, int rate, double rms_threshold = 1000);
// Average pitch between start and start + duration, from zero crossings.
double ZeroCrossingFrequency(std::span<const std::int16_t> samples, int rate, Sounding where);
// Share (0..1) of the whole windows of window_ms whose level stays below rms_threshold: the
// gaps a listener hears.
double SilentWindowShare(std::span<const std::int16_t> samples, int rate, int window_ms = 20,
                         double rms_threshold = 1000);
// Relative strength of one frequency (Goertzel), normalised to the tone's amplitude 0..1.
double ToneAmplitude(std::span<const std::int16_t> samples, int rate, Sounding where,
                     double frequency);
// Share (0..1) of the sounding windows of window_ms that are mostly the tone: its amplitude is at
// least half of what a pure tone of the window's level would have. Independent of the level, so
// a gain control or echo canceller that turns the voice down does not change it, and short
// windows keep the phase jumps of concealment from cancelling the tone out.
double ToneWindowShare(std::span<const std::int16_t> samples, int rate, double frequency,
                       int window_ms = 50, double rms_threshold = 1000);

}  // namespace velto::audio::testing
