/*
 * Records the microphone into a buffer and plays a buffer to a speaker, both in steps of 160
 * samples every 20 ms. The two functions share no state, so the caller carries the samples from
 * one to the other. Each opens its own stream on the common client and leaves closing it to the
 * stream object's destructor.
 */
#include "media/audio/echo_test.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "media/audio/mic_capture.hpp"
#include "media/audio/playback.hpp"
#include "media/audio/pulse_client.hpp"

namespace velto::audio {

namespace {
constexpr std::size_t kStep = 160;  // 20 ms
constexpr auto kStepTime = std::chrono::milliseconds(20);
}  // namespace

EchoRecording RecordMicrophone(const std::string& source, std::chrono::milliseconds duration,
                               const std::atomic<bool>& stop) {
  EchoRecording out;
  const PulseResult& pulse = getPulse();
  if (pulse.client == nullptr) {
    out.error = pulse.error;
    return out;
  }
  MicCapture mic(*pulse.client);
  if (std::string e = mic.Open(source); !e.empty()) {
    out.error = e;
    return out;
  }
  // At 8 kHz, 3000 ms gives 24000 samples, or 150 steps.
  const std::size_t total = static_cast<std::size_t>(duration.count()) * kCallSampleRate / 1000;
  out.samples.assign(total, 0);
  std::size_t at = 0;
  auto next = std::chrono::steady_clock::now();
  while (at < total && !stop) {
    // The wake-up time advances by a fixed step, not from the current time, so oversleeping does
    // not add up.
    next += kStepTime;
    std::this_thread::sleep_until(next);
    const std::size_t n = std::min(kStep, total - at);
    mic.Take(std::span(out.samples).subspan(at, n));
    // Advances by the full step even if Take delivered less, which leaves the missing part as the
    // zeros assigned above.
    at += n;
    // Tested after Take, so samples queued before the loss are kept.
    if (mic.Lost()) {
      out.error = mic.LostReason();
      break;
    }
  }
  // Cuts off the part never reached after a stop or a loss.
  out.samples.resize(at);
  return out;
}

std::string PlayToSpeaker(const std::string& sink, const std::vector<std::int16_t>& samples,
                          const std::atomic<bool>& stop) {
  const PulseResult& pulse = getPulse();
  if (pulse.client == nullptr) return pulse.error;
  Playback playback(*pulse.client);
  if (std::string e = playback.Open(sink, "Echo test"); !e.empty()) return e;
  auto next = std::chrono::steady_clock::now();
  // Paced like speech, because a PlaybackQueue that is full discards its oldest packet.
  for (std::size_t at = 0; at < samples.size() && !stop; at += kStep) {
    const std::size_t n = std::min(kStep, samples.size() - at);
    playback.Push(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                            samples.begin() + static_cast<std::ptrdiff_t>(at + n)));
    next += kStepTime;
    std::this_thread::sleep_until(next);
  }
  // Let the last packets leave the server's buffer before the stream goes.
  if (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return {};
}

}  // namespace velto::audio
