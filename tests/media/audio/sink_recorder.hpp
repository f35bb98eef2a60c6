#pragma once
// A null sink of the test's own on the headless desktop's PulseAudio, and a recorder of its
// monitor. A private sink keeps parallel test processes out of each other's recordings.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::audio::testing {

constexpr int kRecordRate = 44100;

// Whether a sound server answers (the headless desktop's, through $PULSE_SERVER).
bool SoundServerReachable();

class PrivateNullSink {
 public:
  PrivateNullSink();
  ~PrivateNullSink();
  const std::string& Name() const { return name_; }
  bool Loaded() const { return module_ >= 0; }

 private:
  std::string name_;
  int module_ = -1;
};

// Records the sink's monitor, mono, 16 bit, kRecordRate, on a thread of its own.
class MonitorRecorder {
 public:
  // Returns once samples are flowing; empty error on success.
  std::string Start(const std::string& sink);
  std::vector<std::int16_t> Stop();
  // Asks the recording to end without waiting, so several recorders can end together.
  void RequestStop() { stop_ = true; }
  ~MonitorRecorder();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> flowing_{false};
  std::mutex mu_;
  std::vector<std::int16_t> samples_;
  std::thread thread_;
};

}  // namespace velto::audio::testing
