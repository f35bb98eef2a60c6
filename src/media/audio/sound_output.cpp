/*
 * Plays the mixer's output on a PulseAudio stream that is paused whenever it has had nothing but
 * silence for a while. Open connects the context and then the stream, waiting after each for a
 * callback on the loop thread to settle its phase. From then on onWrite pulls blocks from the
 * mixer, pausing the stream when idle, and Wake resumes it. The loop's lock guards corked_ and
 * idleBytes_ between callbacks and callers, while waitMu_ and waitCv_ serve only the waits in
 * Open.
 */
#include "media/audio/sound_output.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "media/audio/sound_mixer.hpp"

namespace velto::audio {

namespace {

void ignoreSuccess(pa_stream*, int, void*) {}

}  // namespace

SoundOutput::~SoundOutput() {
  Close();
}

void SoundOutput::Abort() {
  {
    std::lock_guard lock(waitMu_);
    // Nothing here resets this flag, so a later Open is refused as well.
    aborted_ = true;
  }
  waitCv_.notify_all();
}

void SoundOutput::settle(std::atomic<Phase>& phase, Phase reached) {
  phase = reached;
  if (reached == Phase::Failed) failed_ = true;
  // The phase is stored before this lock is taken, so a waiter either sees it in its check or is
  // already asleep when the notification comes. Without the lock the wake-up could fall between
  // the two.
  std::lock_guard lock(waitMu_);
  waitCv_.notify_all();
}

void SoundOutput::onContextState(pa_context* c, void* self) {
  auto* out = static_cast<SoundOutput*>(self);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      return out->settle(out->contextPhase_, Phase::Ready);
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      return out->settle(out->contextPhase_, Phase::Failed);
    default:
      return;
  }
}

void SoundOutput::onStreamState(pa_stream* s, void* self) {
  auto* out = static_cast<SoundOutput*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      return out->settle(out->streamPhase_, Phase::Ready);
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      return out->settle(out->streamPhase_, Phase::Failed);
    default:
      return;
  }
}

void SoundOutput::onWrite(pa_stream* s, std::size_t nbytes, void* self) {
  auto* out = static_cast<SoundOutput*>(self);
  void* data = nullptr;
  // begin_write lends the server's own buffer and may change nbytes to what it can offer, so the
  // sizes below use the updated value.
  if (pa_stream_begin_write(s, &data, &nbytes) < 0 || data == nullptr || nbytes == 0) return;
  auto block = std::span(static_cast<std::int16_t*>(data), nbytes / sizeof(std::int16_t));
  // While paused only silence goes out: Wake drops the buffer, and must not drop a cue's start.
  if (out->corked_) {
    std::fill(block.begin(), block.end(), std::int16_t{0});
    pa_stream_write(s, data, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
    return;
  }
  const bool sounding = out->mixer_.Mix(block);
  pa_stream_write(s, data, nbytes, nullptr, 0, PA_SEEK_RELATIVE);
  if (sounding) {
    // Any sounding block restarts the count, so only unbroken silence leads to a pause.
    out->idleBytes_ = 0;
    return;
  }
  // Pause once everything still buffered is silence, so an idle client never keeps the sound
  // device awake.
  out->idleBytes_ += nbytes;
  // Twice the target buffer leaves a margin for the last cue to play out. With a 4000-byte buffer,
  // the pause comes after 8000 bytes of silence.
  if (!out->corked_ && out->idleBytes_ >= 2 * out->bufferBytes_) {
    out->corked_ = true;
    pa_operation* op = pa_stream_cork(s, 1, ignoreSuccess, nullptr);
    // Drops only this reference; the request itself still goes ahead.
    if (op != nullptr) pa_operation_unref(op);
  }
}

bool SoundOutput::waitFor(const std::atomic<Phase>& phase, std::chrono::milliseconds timeout) {
  std::unique_lock lock(waitMu_);
  // Call without the loop's lock: the callback that settles the phase needs it, so holding it
  // would always run into the timeout.
  waitCv_.wait_for(lock, timeout, [&] { return phase != Phase::Pending || aborted_; });
  return phase == Phase::Ready && !aborted_;
}

std::string SoundOutput::fail(const std::string& what) {
  std::string error = what;
  if (context_ != nullptr) {
    pa_threaded_mainloop_lock(loop_);
    // The error code belongs to the context, so it has to be read before Close releases it.
    const int code = pa_context_errno(context_);
    pa_threaded_mainloop_unlock(loop_);
    if (code != 0) error += std::string(": ") + pa_strerror(code);
  }
  Close();
  return error;
}

std::string SoundOutput::Open(const SoundOutputConfig& config) {
  // Reopening starts from nothing, so a connection left from an earlier Open is released first.
  Close();
  if (aborted_) return "audio output: shutting down";
  contextPhase_ = Phase::Pending;
  streamPhase_ = Phase::Pending;
  failed_ = false;

  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return "audio output: no mainloop";
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return "audio output: mainloop did not start";
  }

  // The loop thread is already running, so its objects may be touched only under the lock.
  pa_threaded_mainloop_lock(loop_);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velto");
  int rc = -1;
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, onContextState, this);
    rc = pa_context_connect(context_, config.server.empty() ? nullptr : config.server.c_str(),
                            PA_CONTEXT_NOAUTOSPAWN, nullptr);
  }
  // Released before waiting, so that the loop thread can make the connection and report its state.
  pa_threaded_mainloop_unlock(loop_);
  if (rc < 0) return fail("audio output: cannot connect");
  if (!waitFor(contextPhase_, config.connect_timeout)) return fail("audio output: no sound server");

  const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(config.sample_rate),
                            static_cast<std::uint8_t>(config.channels)};
  // Bytes in the target buffer: 1000 stereo frames of 16-bit samples take 4 bytes each, 4000 in
  // all. onWrite measures idleness against this, so it is set before the stream exists.
  bufferBytes_ = static_cast<std::size_t>(config.buffer_frames) * pa_frame_size(&spec);
  pa_buffer_attr attr{};
  // The value -1 leaves a field to the server's default; only tlength, the target fill, is chosen
  // here.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(bufferBytes_);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);

  pa_threaded_mainloop_lock(loop_);
  stream_ = pa_stream_new(context_, "Sound cues", &spec, nullptr);
  rc = -1;
  if (stream_ != nullptr) {
    idleBytes_ = 0;
    // Must agree with PA_STREAM_START_CORKED below. The stream begins paused and the first Wake
    // starts it.
    corked_ = true;
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_write_callback(stream_, onWrite, this);
    rc = pa_stream_connect_playback(
        stream_, config.sink.empty() ? nullptr : config.sink.c_str(), &attr,
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY), nullptr,
        nullptr);
  }
  pa_threaded_mainloop_unlock(loop_);
  if (rc < 0) return fail("audio output: cannot open stream");
  if (!waitFor(streamPhase_, config.connect_timeout)) return fail("audio output: stream failed");
  // Set only after both phases are ready, when loop_ and stream_ are in place for Wake.
  ready_ = true;
  return {};
}

void SoundOutput::Wake() {
  if (!IsOpen()) return;
  pa_threaded_mainloop_lock(loop_);
  if (corked_) {
    corked_ = false;
    idleBytes_ = 0;
    // What is still buffered is the silence written before the pause; drop it so the cue
    // starts at once.
    pa_operation* op = pa_stream_flush(stream_, ignoreSuccess, nullptr);
    if (op != nullptr) pa_operation_unref(op);
    op = pa_stream_cork(stream_, 0, ignoreSuccess, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(loop_);
}

void SoundOutput::Close() {
  ready_ = false;
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  if (stream_ != nullptr) {
    // Callbacks are removed before disconnecting, otherwise the teardown's own state changes would
    // be reported as failures.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // The context goes after the stream that was created on it.
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // The lock must be free here, because stopping waits for the loop thread to finish. Only then
  // can the loop be freed.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  // Marks the output as closed, so a second Close, such as the destructor's, returns early.
  loop_ = nullptr;
}

}  // namespace velto::audio
