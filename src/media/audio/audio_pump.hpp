#pragma once
// The microphone pump of one call: every 20 ms it takes up to 160 samples from the capture
// queue (zeros where none is ready), encodes them as PCMU (or sends µ-law silence while muted)
// and hands the frame on. Without a sound server or microphone it sends silence. The frame clock
// is its own timer, never the microphone.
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

  const std::string peerName_;
  const std::string source_;
  Hooks hooks_;
  std::thread task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace velto::audio
