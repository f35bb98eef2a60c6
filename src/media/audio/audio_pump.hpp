#pragma once
// The microphone pump of one call: it sends a frame of 160 samples, encoded as PCMU (or µ-law
// silence while muted), as soon as the microphone has filled one, so the voice never waits for
// a timer out of step with the sound server. A microphone that falls behind gets zeros on a
// 20 ms clock; a backlog after a stall is cut to the newest frame. Without a sound server or
// microphone it sends silence every 20 ms.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace velto::audio {

class AudioPump {
 public:
  static constexpr int kFrameMs = 20;
  static constexpr std::size_t kFrameSamples = 160;
  // How often the queue is looked at, the least time between two frames (a backlog drains at
  // twice the speaking rate), and how late a frame may be before zeros fill it.
  static constexpr int kPollMs = 2;
  static constexpr int kMinGapMs = 10;
  static constexpr int kLateMs = 10;
  static constexpr std::size_t kMaxBacklogSamples = 3 * kFrameSamples;

  struct Hooks {
    std::function<bool()> isMuted;
    // Empty on success; an error ends the pump.
    std::function<std::string(std::span<const std::uint8_t> frame, int durationMs)> write;
    // Called once per frame, after the write (media watchdog); may be empty.
    std::function<void()> onTick;
  };

  AudioPump(std::string peerName, std::string source, Hooks hooks);
  ~AudioPump();  // stops and joins
  AudioPump(const AudioPump&) = delete;
  AudioPump& operator=(const AudioPump&) = delete;

  void Start();
  // Raises the stop signal and waits for the task; no frame is written after it returns.
  void Stop();
  const std::string& peerName() const { return peerName_; }

 private:
  void loop();
  void runSilence();
  // Waits for the next tick; false when stopped.
  bool waitTick(std::chrono::steady_clock::time_point& next);
  // Waits one poll period; false when stopped.
  bool waitPoll();

  const std::string peerName_;
  const std::string source_;
  Hooks hooks_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace velto::audio
