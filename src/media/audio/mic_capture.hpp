#pragma once
// A record stream of 8 kHz mono from one source into the capture queue (one second). Samples
// that find the queue full are dropped; PulseAudio's callback never waits.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "media/audio/sample_ring.hpp"

struct pa_stream;

namespace velto::audio {

class PulseClient;

class MicCapture {
 public:
  static constexpr std::size_t kQueueSamples = 8000;

  explicit MicCapture(PulseClient& client) : client_(client), queue_(kQueueSamples) {}
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // source empty: the server's default source. Empty on success, otherwise the error.
  std::string Open(const std::string& source);
  void Close();
  // The source went away or the server died: no more samples will come.
  bool Lost() const { return lost_; }
  std::string LostReason() const;
  // Fills out from the queue; positions without a sample stay as they are. Returns how many
  // samples were taken.
  std::size_t Take(std::span<std::int16_t> out);
  // Samples waiting in the queue, and dropping the oldest of them.
  std::size_t Queued() const { return queue_.Size(); }
  void Drop(std::size_t samples) { queue_.Drop(samples); }

 private:
  static void onRead(pa_stream* s, std::size_t nbytes, void* self);
  static void onState(pa_stream* s, void* self);

  PulseClient& client_;
  SampleRing<std::int16_t> queue_;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<bool> lost_{false};
  std::atomic<int> lostErrno_{0};
};

}  // namespace velto::audio
