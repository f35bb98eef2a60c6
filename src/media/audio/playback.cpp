/*
 * Plays packets of samples through a PulseAudio stream whose write callback pulls them from a
 * queue. Fill hands back a complete buffer whatever the queue holds: queued samples first, then a
 * fading repeat of the last packet, then zeros. It also trims delay that has built up in the
 * queue. The queue and the stream phase each have a mutex of their own, while PulseClient::Lock
 * covers the owner's calls into the library.
 */
#include "media/audio/playback.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "media/audio/pulse_client.hpp"

namespace velto::audio {

void PlaybackQueue::Push(std::vector<std::int16_t> packet) {
  std::lock_guard lock(mu_);
  // When full, the oldest packet makes room, so delay stays bounded and the newest speech
  // survives.
  if (packets_.size() >= kCapacity) {
    packets_.pop_front();
    // offset_ counts the samples already played from the front packet, so it starts again whenever
    // the front changes.
    offset_ = 0;
  }
  packets_.push_back(std::move(packet));
}

void PlaybackQueue::Fill(std::span<std::int16_t> out) {
  std::size_t filled = 0;
  {
    std::lock_guard lock(mu_);
    // The lowest level over a window of fills is the part of the queue that was never needed,
    // which is pure delay. A brief burst does not raise it.
    fewestQueued_ = std::min(fewestQueued_, queuedSamples());
    if (++fills_ >= kCheckWindowFills) {
      std::size_t surplus = fewestQueued_ > kStandingSamples ? fewestQueued_ - kStandingSamples : 0;
      // Drops the surplus from the oldest end. With 200 to drop and packets of 160, the first goes
      // whole and the second loses its first 40 samples.
      while (surplus > 0 && !packets_.empty()) {
        const std::size_t left = packets_.front().size() - offset_;
        if (left > surplus) {
          offset_ += surplus;
          break;
        }
        surplus -= left;
        packets_.pop_front();
        offset_ = 0;
      }
      fills_ = 0;
      // Each window judges its own minimum, so one low moment does not prevent trimming later.
      fewestQueued_ = kNone;
    }
    while (filled < out.size() && !packets_.empty()) {
      const auto& front = packets_.front();
      const std::size_t n = std::min(out.size() - filled, front.size() - offset_);
      std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(offset_), n,
                  out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += n;
      offset_ += n;
      if (offset_ == front.size()) {
        // The finished packet is kept as material for concealment, and the fade starts again from
        // full volume.
        last_ = std::move(packets_.front());
        concealed_ = 0;
        packets_.pop_front();
        offset_ = 0;
      }
    }
    // Repeats the last packet while its volume falls in a straight line, reaching half after half
    // of kConcealSamples. concealed_ lives across calls, so a long gap continues one fade instead
    // of restarting it at each fill. The empty test also protects the modulo from a zero size.
    for (; filled < out.size() && !last_.empty() && concealed_ < kConcealSamples;
         ++filled, ++concealed_) {
      const double gain = 1.0 - static_cast<double>(concealed_) / kConcealSamples;
      out[filled] = static_cast<std::int16_t>(last_[concealed_ % last_.size()] * gain);
    }
  }
  // Covers the time before the first packet and after the fade. It touches only the caller's
  // buffer, so it needs no lock.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), std::int16_t{0});
}

std::size_t PlaybackQueue::queuedSamples() const {
  std::size_t n = 0;
  for (const auto& p : packets_) n += p.size();
  // The min keeps the unsigned subtraction from wrapping round.
  return n - std::min(n, offset_);
}

std::size_t PlaybackQueue::QueuedSamples() {
  std::lock_guard lock(mu_);
  return queuedSamples();
}

std::size_t PlaybackQueue::QueuedPackets() {
  std::lock_guard lock(mu_);
  return packets_.size();
}

Playback::~Playback() {
  Close();
}

// begin_write may change nbytes to the size of the buffer it offers, so the fill and the write
// both use the updated value.
void Playback::onWrite(pa_stream* s, std::size_t nbytes, void* self) {
  auto* playback = static_cast<Playback*>(self);
  void* data = nullptr;
  if (pa_stream_begin_write(s, &data, &nbytes) < 0 || data == nullptr || nbytes == 0) return;
  playback->queue_.Fill(std::span(static_cast<std::int16_t*>(data), nbytes / sizeof(std::int16_t)));
  pa_stream_write(s, data, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void Playback::onState(pa_stream* s, void* self) {
  auto* playback = static_cast<Playback*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  std::lock_guard lock(playback->phaseMu_);
  // Phase 1 means ready and 2 means ended; Open polls for either.
  if (state == PA_STREAM_READY) playback->phase_ = 1;
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) playback->phase_ = 2;
}

std::string Playback::Open(const std::string& sink, const std::string& name) {
  if (!client_.alive()) return "sound server connection lost";
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kCallSampleRate, 1};
  {
    PulseClient::Lock lock(client_);
    stream_ = pa_stream_new(client_.context(), name.c_str(), &spec, nullptr);
    if (stream_ == nullptr) return pa_strerror(pa_context_errno(client_.context()));
    pa_stream_set_write_callback(stream_, onWrite, this);
    pa_stream_set_state_callback(stream_, onState, this);
    // 20 ms in the server, asked for in 10 ms steps: short enough for conversation, long enough
    // that a busy machine does not starve the sink (the fill never waits, so a late packet
    // costs concealment, not an underrun).
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Both sizes are in bytes: 320 is 160 samples or 20 ms, and the 160 below is 10 ms.
    attr.tlength = 320;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = 160;
    if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr,
                                   PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
      std::string error = pa_strerror(pa_context_errno(client_.context()));
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      stream_ = nullptr;
      return error;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    int phase;
    {
      std::lock_guard lock(phaseMu_);
      // Copied under the lock so that both tests below judge the same value.
      phase = phase_;
    }
    if (phase == 1) return {};
    if (phase == 2 || std::chrono::steady_clock::now() >= deadline) {
      std::string error;
      {
        // Read before Close, while the context still holds this error, and in a scope of its own
        // because Close takes the same lock again.
        PulseClient::Lock lock(client_);
        error = phase == 2 ? pa_strerror(pa_context_errno(client_.context()))
                           : "playback stream did not start within 2 s";
      }
      Close();
      return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Removing the callbacks under the client's lock comes first, so that no late write request
// reaches a queue that is being destroyed.
void Playback::Close() {
  if (stream_ == nullptr) return;
  PulseClient::Lock lock(client_);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

}  // namespace velto::audio
