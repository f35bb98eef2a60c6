#pragma once
// The peer's voice on a playback stream of 8 kHz mono. Decoded packets wait in a queue of ten;
// an eleventh displaces the oldest. PulseAudio's fill callback never waits: when no packet is
// ready (lost, or late) it repeats the last packet played, fading out over kConcealSamples, and
// plays zeros after that.
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct pa_stream;

namespace velto::audio {

class PulseClient;

// The queue and the fill rule, apart from the stream so they can be checked on their own.
// Ten packets absorb a burst, but a queue that stays that full would delay the voice by 200 ms
// for the rest of the call (the peer sends exactly as fast as the speaker plays): when it has
// not fallen below kStandingSamples (10 ms) during a whole check window of fills, the surplus
// oldest samples are dropped.
class PlaybackQueue {
 public:
  static constexpr std::size_t kCapacity = 10;
  static constexpr std::size_t kStandingSamples = 80;
  static constexpr int kCheckWindowFills = 25;
  // 60 ms: a lost packet or two is bridged, a longer gap fades to silence instead of buzzing.
  static constexpr std::size_t kConcealSamples = 480;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void Push(std::vector<std::int16_t> packet);
  // Fills the whole of out: queued samples first, then the fading repeat, then zeros. A packet
  // that does not fit is kept for the next fill, so nothing the peer sent is cut.
  void Fill(std::span<std::int16_t> out);
  std::size_t QueuedPackets();
  std::size_t QueuedSamples();

 private:
  std::size_t queuedSamples() const;  // with mu_ held

  std::mutex mu_;
  std::deque<std::vector<std::int16_t>> packets_;
  std::size_t offset_ = 0;            // samples of the front packet already played
  std::size_t fewestQueued_ = kNone;  // samples, during the current check window
  int fills_ = 0;
  std::vector<std::int16_t> last_;  // the packet played last, for concealment
  std::size_t concealed_ = 0;       // samples of concealment since then
};

class Playback {
 public:
  explicit Playback(PulseClient& client) : client_(client) {}
  ~Playback();
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // sink empty: the server's default sink. Empty on success, otherwise the error.
  std::string Open(const std::string& sink, const std::string& name);
  void Close();
  void Push(std::vector<std::int16_t> packet) { queue_.Push(std::move(packet)); }

 private:
  static void onWrite(pa_stream* s, std::size_t nbytes, void* self);
  static void onState(pa_stream* s, void* self);

  PulseClient& client_;
  PlaybackQueue queue_;
  pa_stream* stream_ = nullptr;
  int phase_ = 0;  // 0 pending, 1 ready, 2 failed; written on PulseAudio's thread
  std::mutex phaseMu_;
};

}  // namespace velto::audio
