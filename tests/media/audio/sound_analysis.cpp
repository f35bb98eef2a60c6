/*
 * Reduces recorded samples to a few numbers in two ways: by the RMS of fixed windows, held against
 * a threshold in sample units, and by counting sign changes or correlating with one frequency over
 * a stretch. FindSounding yields a stretch in seconds that can be handed to ZeroCrossingFrequency
 * or ToneAmplitude, which both cut it out with slice. ToneWindowShare joins the two ways by
 * running ToneAmplitude on each window that is loud enough. No state is kept between calls.
 */
#include "sound_analysis.hpp"

#include <cmath>
#include <cstddef>

namespace velto::audio::testing {

namespace {

// Clamps the stretch to the samples there are: one that starts past the end gives an empty span,
// one that runs over is cut short. Start and duration must not be negative.
std::span<const std::int16_t> slice(std::span<const std::int16_t> s, int rate, Sounding w) {
  const auto from = static_cast<std::size_t>(w.start * rate);
  const auto n = static_cast<std::size_t>(w.duration * rate);
  if (from >= s.size()) return {};
  return s.subspan(from, std::min(n, s.size() - from));
}

}  // namespace

Sounding FindSounding(std::span<const std::int16_t> samples, int rate, double rms_threshold) {
  const std::size_t window = static_cast<std::size_t>(rate / 100);
  long first = -1, last = -1;
  // Only whole windows are measured, 441 samples each at 44100 Hz, and a shorter tail is left out.
  for (std::size_t w = 0; (w + 1) * window <= samples.size(); ++w) {
    double sum = 0;
    for (std::size_t i = w * window; i < (w + 1) * window; ++i)
      sum += double(samples[i]) * samples[i];
    if (std::sqrt(sum / double(window)) > rms_threshold) {
      if (first < 0) first = static_cast<long>(w);
      last = static_cast<long>(w);
    }
  }
  if (first < 0) return {};
  // Quiet windows between the first and the last loud one count as sounding: loud windows 5 and 34
  // give start 0.05 and duration 0.30.
  return {double(first) * 0.01, double(last - first + 1) * 0.01};
}

double SilentWindowShare(std::span<const std::int16_t> samples, int rate, int window_ms,
                         double rms_threshold) {
  const std::size_t window = static_cast<std::size_t>(rate * window_ms / 1000);
  const std::size_t windows = window == 0 ? 0 : samples.size() / window;
  // A recording shorter than one window gives 0, the same as one without gaps.
  if (windows == 0) return 0;
  std::size_t silent = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    double sum = 0;
    for (std::size_t i = w * window; i < (w + 1) * window; ++i)
      sum += double(samples[i]) * samples[i];
    if (std::sqrt(sum / double(window)) < rms_threshold) ++silent;
  }
  return double(silent) / double(windows);
}

double ZeroCrossingFrequency(std::span<const std::int16_t> samples, int rate, Sounding where) {
  auto s = slice(samples, rate, where);
  if (s.size() < 2) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  // A sine changes sign twice per period, so 440 crossings in 0.5 s are 440 / 2 / 0.5 = 440 Hz.
  return double(crossings) / 2.0 / (double(s.size()) / rate);
}

double ToneAmplitude(std::span<const std::int16_t> samples, int rate, Sounding where,
                     double frequency) {
  auto s = slice(samples, rate, where);
  if (s.empty()) return 0;
  const double k = 2 * std::cos(2 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0;
  for (std::int16_t x : s) {
    const double s0 = x / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // A sine of amplitude a over N samples has a magnitude near a * N / 2 here, hence the factor 2 /
  // N below. Rounding can leave the power just under zero, which max keeps out of the root.
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / double(s.size());
}

double ToneWindowShare(std::span<const std::int16_t> samples, int rate, double frequency,
                       int window_ms, double rms_threshold) {
  const std::size_t window = static_cast<std::size_t>(rate * window_ms / 1000);
  if (window == 0) return 0;
  std::size_t sounding = 0, tone = 0;
  for (std::size_t from = 0; from + window <= samples.size(); from += window) {
    const auto w = samples.subspan(from, window);
    double sum = 0;
    for (std::int16_t x : w) sum += double(x) * x;
    const double rms = std::sqrt(sum / double(window));
    // Quiet windows enter neither count, so pauses do not lower the share.
    if (rms < rms_threshold) continue;
    ++sounding;
    // A pure tone of amplitude a has an RMS of a / sqrt 2.
    const double pure = rms * std::sqrt(2.0) / 32768.0;
    // At an RMS of 8000, pure is about 0.345, so the tone must reach about 0.173.
    if (ToneAmplitude(w, rate, {0, double(window) / rate}, frequency) >= pure / 2) ++tone;
  }
  return sounding == 0 ? 0 : double(tone) / double(sounding);
}

}  // namespace velto::audio::testing
