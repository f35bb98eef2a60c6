#pragma once
// The shared playback stream on PulseAudio. One stream carries every cue; the mixer feeds it
// from PulseAudio's own thread, so overlapping cues cost no extra streams or threads and their
// sum saturates the same way whatever the server does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace velto::audio {

class SoundMixer;

struct SoundOutputConfig {
  int sample_rate = 44100;
  int buffer_frames = 4410;  // 0.1 s
  int channels = 2;
  std::string server;  // empty: the client library's default ($PULSE_SERVER, the session's)
  std::string sink;    // empty: the server's default sink
  std::chrono::milliseconds connect_timeout{2000};
};

class SoundOutput {
 public:
  explicit SoundOutput(SoundMixer& mixer) : mixer_(mixer) {}
  ~SoundOutput();
  SoundOutput(const SoundOutput&) = delete;
  SoundOutput& operator=(const SoundOutput&) = delete;

  // Connects and opens the stream, waiting at most connect_timeout. Empty on success,
  // otherwise the error text; a failed attempt leaves nothing behind.
  std::string Open(const SoundOutputConfig& config);
  void Close();
  // True while the stream is up; false before Open, after a failure or when the server died.
  bool IsOpen() const { return ready_ && !failed_; }
  // New voices are waiting in the mixer: resume the stream if it was paused for idleness.
  void Wake();
  // Ends a wait inside Open from another thread (shut-down).
  void Abort();

 private:
  enum class Phase { Pending, Ready, Failed };
  static void onContextState(pa_context* c, void* self);
  static void onStreamState(pa_stream* s, void* self);
  // Records where a context or stream ended up and wakes whoever waits for it.
  void settle(std::atomic<Phase>& phase, Phase reached);
  static void onWrite(pa_stream* s, std::size_t nbytes, void* self);
  bool waitFor(const std::atomic<Phase>& phase, std::chrono::milliseconds timeout);
  std::string fail(const std::string& what);

  SoundMixer& mixer_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::size_t bufferBytes_ = 0;
  std::size_t idleBytes_ = 0;  // silence written since the last voice; PulseAudio thread only
  bool corked_ = true;         // guarded by the mainloop lock

  std::atomic<Phase> contextPhase_{Phase::Pending};
  std::atomic<Phase> streamPhase_{Phase::Pending};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> aborted_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

}  // namespace velto::audio
