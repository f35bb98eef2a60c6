#pragma once
// The process's one connection to the sound server for calls ("Private Velto"): made by the first
// getPulse and kept, with the error of that first attempt, for the life of the process. Record
// and playback streams of 8 kHz mono signed 16-bit samples are opened on it; their callbacks run
// on the client's own thread.
#include <string>

struct pa_threaded_mainloop;
struct pa_context;

namespace velto::audio {

inline constexpr int kCallSampleRate = 8000;

class PulseClient {
 public:
  PulseClient(pa_threaded_mainloop* loop, pa_context* context) : loop_(loop), context_(context) {}
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // True while the connection is up (false once the server has gone).
  bool alive() const;

  // Holds the client's lock for a scope; stream set-up and tear-down happen under it.
  class Lock {
   public:
    explicit Lock(const PulseClient& client);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  pa_threaded_mainloop* loop_;
  pa_context* context_;
};

struct PulseResult {
  PulseClient* client = nullptr;  // null on failure
  std::string error;
};

// Every call returns what the first call got. Waits up to 2 s on the first call.
const PulseResult& getPulse();

}  // namespace velto::audio
