#pragma once
// Short sound cues: PlaySound hands a file name to one worker that decodes it and mixes it into
// the shared output. The caller never waits, and nothing grows without bound: the queue, the
// number of cues sounding at once and the worker are all fixed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "media/audio/sound_mixer.hpp"
#include "media/audio/sound_output.hpp"

namespace velto::audio {

struct SoundCueConfig {
  SoundOutputConfig output;
  std::size_t max_voices = 8;    // cues sounding together; more are dropped
  std::size_t max_pending = 16;  // cues waiting to be decoded; more are dropped
  double max_seconds = 30;       // longest cue decoded
  // While the output is down, at most one cue per interval tries to reopen it; the others are
  // dropped at once without touching any file.
  std::chrono::milliseconds retry_interval{5000};
};

class SoundCues {
 public:
  explicit SoundCues(SoundCueConfig config = {});
  ~SoundCues();
  SoundCues(const SoundCues&) = delete;
  SoundCues& operator=(const SoundCues&) = delete;

  // Cues on or off; a change applies to the next PlaySound.
  std::atomic<bool> SoundEnabled{true};

  // Opens the shared output, waiting at most the connect timeout. Empty on success, otherwise
  // the error; cues then stay silent until a later cue finds the server.
  std::string OpenOutput();

  // Plays "assets/sounds/<file>" in the background; returns at once, from any thread.
  void PlaySound(const std::string& file);

  // For tests and diagnostics.
  void WaitIdle();  // until every queued cue has been decoded and handed to the mixer
  std::size_t PendingCues() const;
  bool OutputOpen() const { return output_.IsOpen(); }
  bool Connecting() const { return connecting_; }
  std::size_t SoundingCues() const { return mixer_.ActiveVoices(); }

 private:
  struct OpenJob {
    std::promise<std::string> result;
  };
  struct CueJob {
    std::string file;
  };
  using Job = std::variant<OpenJob, CueJob>;

  void run();
  std::string openOutput();
  void play(const std::string& file);

  const SoundCueConfig config_;
  SoundMixer mixer_;
  SoundOutput output_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  bool everOpened_ = false;  // an attempt has been made, so retry_interval applies
  std::chrono::steady_clock::time_point lastAttempt_{};
  std::atomic<bool> connecting_{false};
  std::thread worker_;
};

}  // namespace velto::audio
