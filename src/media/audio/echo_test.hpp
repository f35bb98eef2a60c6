#pragma once
// The echo sound test's audio: records a stretch of the microphone and plays it back to the
// speaker at the same pace, so playback lasts as long as the recording. Blocking; run it on a
// task of its own. Both steps end early when the stop flag is raised.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velto::audio {

struct EchoRecording {
  std::vector<std::int16_t> samples;  // 8 kHz mono
  std::string error;                  // empty on success
};

// source empty: the server's default. Samples the microphone did not deliver in time are
// zeros, so the recording always covers the whole duration.
EchoRecording RecordMicrophone(const std::string& source, std::chrono::milliseconds duration,
                               const std::atomic<bool>& stop);

// sink empty: the server's default. Empty on success.
std::string PlayToSpeaker(const std::string& sink, const std::vector<std::int16_t>& samples,
                          const std::atomic<bool>& stop);

}  // namespace velto::audio
