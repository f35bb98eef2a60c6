#pragma once
// Plays a steady sine into a sink on a thread of its own, as someone speaking into the
// microphone that records the sink's monitor.
#include <atomic>
#include <string>
#include <thread>

namespace velto::audio::testing {

class TonePlayer {
 public:
  // Empty error on success.
  std::string Start(const std::string& sink, double frequency, double amplitude = 0.5);
  void Stop();
  ~TonePlayer();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velto::audio::testing
