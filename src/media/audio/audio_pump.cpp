/*
 * Runs one thread that carries microphone samples through the µ-law encoder to the write hook, and
 * changes over for good to a silence loop when the sound server or the microphone fails. The hooks
 * are called on that thread. Stop raises a flag that both wait functions watch, so a sleeping loop
 * wakes at once instead of finishing its wait.
 */
#include "media/audio/audio_pump.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/log.hpp"
#include "media/audio/mic_capture.hpp"
#include "media/audio/pcmu.hpp"
#include "media/audio/pulse_client.hpp"

namespace velto::audio {

AudioPump::AudioPump(std::string peerName, std::string source, Hooks hooks)
    : peerName_(std::move(peerName)), source_(std::move(source)), hooks_(std::move(hooks)) {}

AudioPump::~AudioPump() {
  Stop();
}

void AudioPump::Start() {
  if (task_.joinable()) return;
  task_ = std::thread([this] { loop(); });
}

// May be called from a hook, on the pump's own thread: the join is skipped there, since a thread
// cannot join itself. The flag is never lowered, so a pump started again after this leaves at its
// first wait.
void AudioPump::Stop() {
  {
    // Set under the mutex so that a waiter cannot test the flag, miss the notification and then go
    // to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

bool AudioPump::waitTick(std::chrono::steady_clock::time_point& next) {
  next += std::chrono::milliseconds(kFrameMs);
  // A late wake-up (a stalled machine) does not send a burst of catch-up frames.
  const auto now = std::chrono::steady_clock::now();
  // A tick 15 ms overdue keeps its schedule and is made up by a shorter wait; one 50 ms overdue
  // restarts the schedule from now.
  if (next < now - std::chrono::milliseconds(kFrameMs)) next = now;
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, next, [this] { return stop_; });
}

bool AudioPump::waitPoll() {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return stop_; });
}

void AudioPump::runSilence() {
  const std::vector<std::uint8_t> silence(kFrameSamples, kPcmuSilence);
  auto next = std::chrono::steady_clock::now();
  while (waitTick(next)) {
    if (!hooks_.write(silence, kFrameMs).empty()) return;
    if (hooks_.onTick) hooks_.onTick();
  }
}

void AudioPump::loop() {
  const PulseResult& pulse = getPulse();
  if (pulse.client == nullptr) {
    Logf("[audio] pulse unavailable: %s — call will be muted outbound", pulse.error.c_str());
    return runSilence();
  }
  MicCapture mic(*pulse.client);
  if (const std::string error = mic.Open(source_); !error.empty()) {
    Logf("[audio] mic open failed: %s — outbound muted", error.c_str());
    return runSilence();
  }
  const std::vector<std::uint8_t> silence(kFrameSamples, kPcmuSilence);
  std::array<std::int16_t, kFrameSamples> samples{};
  using namespace std::chrono;
  const auto frame = milliseconds(kFrameMs);
  auto lastSent = steady_clock::now();
  while (waitPoll()) {
    if (mic.Lost()) {
      Logf("[audio] microphone lost: %s — outbound muted", mic.LostReason().c_str());
      mic.Close();
      return runSilence();
    }
    const auto now = steady_clock::now();
    const bool full = mic.Queued() >= kFrameSamples && now - lastSent >= milliseconds(kMinGapMs);
    // With no samples after a frame at 0 ms, zeros go out at 30 ms and lastSent becomes 20, so the
    // next ones are due at 50 and the 20 ms spacing holds.
    const bool late = now - lastSent >= frame + milliseconds(kLateMs);
    if (!full && !late) continue;
    // Samples that queued up while the machine stalled would delay the voice for the rest of
    // the call: keep the newest.
    if (const std::size_t queued = mic.Queued(); queued > kMaxBacklogSamples)
      mic.Drop(queued - kFrameSamples);
    // Take leaves unfilled positions alone, so without this a short frame would repeat old sound:
    // 100 queued samples must be followed by 60 zeros.
    samples.fill(0);
    mic.Take(samples);
    // Asked after the samples are taken, so the queue keeps draining while muted and no old speech
    // is sent on unmuting.
    const bool mutedNow = hooks_.isMuted && hooks_.isMuted();
    const std::string error = mutedNow ? hooks_.write(silence, kFrameMs)
                                       : hooks_.write(encodePCMUFrame(samples), kFrameMs);
    if (!error.empty()) break;
    if (hooks_.onTick) hooks_.onTick();
    // A microphone that falls behind gets zeros on the frame clock, without a burst after a
    // stall of this task.
    lastSent = full ? now : std::max(lastSent + frame, now - frame);
  }
  mic.Close();
}

}  // namespace velto::audio
