/*
 * Feeds a PulseAudio stream with generated sine chunks from a worker thread until told to stop.
 * Start opens the stream on the caller's thread, so a failure comes back as text, and then leaves
 * it to the worker, which frees it on leaving the loop. The threads share only stop_; Stop sets it
 * and joins, as does the destructor. Call Stop before another Start, since assigning to a joinable
 * std::thread terminates the process.
 */
#include "tone_player.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

namespace velto::audio::testing {

std::string TonePlayer::Start(const std::string& sink, double frequency, double amplitude) {
  constexpr int kRate = 8000;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  int err = 0;
  pa_simple* out = pa_simple_new(nullptr, "velto-tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                                 &spec, nullptr, nullptr, &err);
  if (out == nullptr) return std::string("cannot play: ") + pa_strerror(err);
  stop_ = false;
  thread_ = std::thread([this, out, frequency, amplitude] {
    std::vector<std::int16_t> chunk(160);
    std::uint64_t n = 0;
    // Paced at real time after a short lead, so a write never waits long and Stop is prompt.
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (!stop_) {
      // The first three chunks (n below 480) go out unpaced as a 60 ms lead, then one 160-sample
      // chunk follows every 20 ms.
      if (n >= 3 * chunk.size()) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
      }
      // n runs on across chunks, which keeps the sine free of phase jumps at their borders.
      for (auto& s : chunk)
        s = static_cast<std::int16_t>(
            32767 * amplitude * std::sin(2 * std::numbers::pi * frequency * double(n++) / kRate));
      if (pa_simple_write(out, chunk.data(), chunk.size() * sizeof(std::int16_t), nullptr) < 0)
        break;
    }
    pa_simple_free(out);
  });
  return {};
}

void TonePlayer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

TonePlayer::~TonePlayer() {
  Stop();
}

}  // namespace velto::audio::testing
