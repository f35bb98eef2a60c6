#pragma once
// Mouth-to-ear through PulseAudio: a tone played into one side's microphone sink, timed where it
// starts at that microphone and where it starts at the far side's speaker.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sink_recorder.hpp"
#include "sound_analysis.hpp"
#include "tone_player.hpp"

namespace velto::audio::testing {

// Seconds into the recording where it first sounds, to a millisecond (FindSounding's 10 ms
// windows would round every delay to ten); negative when it never does.
inline double OnsetSeconds(const std::vector<std::int16_t>& samples, int rate,
                           double rmsThreshold = 1000) {
  const std::size_t window = static_cast<std::size_t>(rate / 1000);
  for (std::size_t from = 0; window > 0 && from + window <= samples.size(); from += window) {
    double sum = 0;
    for (std::size_t i = from; i < from + window; ++i) sum += double(samples[i]) * samples[i];
    if (sum / double(window) > rmsThreshold * rmsThreshold) return double(from) / rate;
  }
  return -1;
}

// One delay in milliseconds per tone onset that both recordings caught, at most `rounds`.
inline std::vector<double> MouthToEarSamples(const std::string& mic, const std::string& speaker,
                                             int rounds = 5) {
  using namespace std::chrono_literals;
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    MonitorRecorder mouth, ear;
    if (!mouth.Start(mic).empty() || !ear.Start(speaker).empty()) break;
    std::this_thread::sleep_for(300ms);
    TonePlayer voice;
    if (!voice.Start(mic, 1000).empty()) break;
    std::this_thread::sleep_for(500ms);
    voice.Stop();
    // Both recordings end together (within one 10 ms read): the difference in their lengths is
    // how much later the ear's started.
    mouth.RequestStop();
    ear.RequestStop();
    const auto m = mouth.Stop();
    const auto e = ear.Stop();
    const double atMouth = OnsetSeconds(m, kRecordRate);
    const double atEar = OnsetSeconds(e, kRecordRate);
    if (atMouth < 0 || atEar < 0) continue;
    const double offset = (double(m.size()) - double(e.size())) / kRecordRate;
    samples.push_back((atEar + offset - atMouth) * 1000);
    std::this_thread::sleep_for(300ms);
  }
  return samples;
}

}  // namespace velto::audio::testing
