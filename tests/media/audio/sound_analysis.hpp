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
// Relative strength of one frequency (Goertzel), normalised to the tone's amplitude 0..1.
// Share (0..1) of the whole windows of window_ms whose level stays below rms_threshold: the
// gaps a listener hears.
double SilentWindowShare(std::span<const std::int16_t> samples, int rate, int window_ms = 20,
                         double rms_threshold = 1000);
double ToneAmplitude(std::span<const std::int16_t> samples, int rate, Sounding where,
                     double frequency);

}  // namespace velto::audio::testing
