/*
 * Moves samples from a PulseAudio record stream into a queue that the owner empties with Take. The
 * stream callbacks report back only through that queue and the atomic flags, which Open polls
 * until the stream is ready or lost. Calls into the library from the owner's side are made while
 * holding PulseClient::Lock.
 */
#include "media/audio/mic_capture.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "media/audio/pulse_client.hpp"

namespace velto::audio {

MicCapture::~MicCapture() {
  Close();
}

void MicCapture::onRead(pa_stream* s, std::size_t, void* self) {
  auto* mic = static_cast<MicCapture*>(self);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    if (bytes == 0) break;
    // Null data with a nonzero size is a hole in the recording: nothing is queued, but it must
    // still be dropped to move on.
    if (data != nullptr) {
      // Samples are 2-byte aligned in PulseAudio's memblocks.
      const auto* samples = static_cast<const std::int16_t*>(data);
      for (std::size_t i = 0; i < bytes / sizeof(std::int16_t); ++i)
        mic->queue_.TryPush(samples[i]);
    }
    pa_stream_drop(s);
  }
}

void MicCapture::onState(pa_stream* s, void* self) {
  auto* mic = static_cast<MicCapture*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      mic->ready_ = true;
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      // The code is stored before the flag, so a thread that sees lost_ set also reads the
      // matching reason.
      mic->lostErrno_ = pa_context_errno(pa_stream_get_context(s));
      mic->lost_ = true;
      break;
    default:
      break;
  }
}

std::string MicCapture::LostReason() const {
  const int err = lostErrno_;
  return err == 0 ? "the source was removed" : pa_strerror(err);
}

std::string MicCapture::Open(const std::string& source) {
  if (!client_.alive()) return "sound server connection lost";
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kCallSampleRate, 1};
  {
    // Held only for the setup and released before the wait below, so that the wait does not hold
    // up the callbacks it depends on.
    PulseClient::Lock lock(client_);
    stream_ = pa_stream_new(client_.context(), "Call microphone", &spec, nullptr);
    if (stream_ == nullptr) return pa_strerror(pa_context_errno(client_.context()));
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_stream_set_state_callback(stream_, onState, this);
    // 10 ms fragments keep the mouth-to-ear delay short.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Counted in bytes: 160 bytes are 80 samples of 2 bytes, or 10 ms at 8 kHz.
    attr.fragsize = 160;
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      std::string error = pa_strerror(pa_context_errno(client_.context()));
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_unref(stream_);
      // Leaves nothing for Close to release a second time.
      stream_ = nullptr;
      return error;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ready_ && !lost_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // ready_ stays set once raised, so a stream that started and then failed is told apart only by
  // lost_.
  if (ready_ && !lost_) return {};
  std::string error = lost_ ? LostReason() : "record stream did not start within 2 s";
  Close();
  return error;
}

// Can be repeated, as the destructor does after an explicit Close. The callbacks are removed
// before disconnecting, so a deliberate close is not recorded as a lost source and nothing calls
// into this object afterwards.
void MicCapture::Close() {
  if (stream_ == nullptr) return;
  PulseClient::Lock lock(client_);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Never waits: it stops at the first empty read and returns a short count.
std::size_t MicCapture::Take(std::span<std::int16_t> out) {
  std::size_t taken = 0;
  while (taken < out.size() && queue_.TryPop(out[taken])) ++taken;
  return taken;
}

}  // namespace velto::audio
