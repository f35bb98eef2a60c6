/*
 * Answers two one-off questions to a PulseAudio server, which sources can record and how loud one
 * of them is, over a private connection that is closed before the call returns. Each entry point
 * fixes one deadline at its start and spends it on both connecting and the request. The library's
 * callbacks run on the caller's own thread while runUntil pumps the loop, so they fill plain
 * structs on the caller's stack without a lock. Failures come back as text in the result's error
 * field.
 */
#include "media/audio/audio_devices.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace velto::audio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLevelRate = 8000;

// One short-lived connection driven on the caller's thread, so nothing outlives the call.
class PulseSession {
 public:
  // Either allocation may fail. Without a loop there is no context either, so the context check in
  // connect covers both, and connect has to come before any other use.
  PulseSession() {
    loop_ = pa_mainloop_new();
    if (loop_ != nullptr) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Velto");
  }
  // Teardown runs from stream to context to loop, since each one depends on the next. The read
  // callback goes first because its Meter is declared after the session in MeasureInputLevel and
  // is already gone by now.
  ~PulseSession() {
    if (stream_ != nullptr) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_context* context() const { return context_; }
  // Returned by reference so that the caller's assignment lands in the member, which the
  // destructor then releases on every return path.
  pa_stream*& stream() { return stream_; }

  // Dispatches events until done() holds; false when the deadline came first or the loop broke.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    // The condition is tested before the clock, so a result that is already there counts even when
    // no time is left.
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // One poll sleeps at most 100 ms, which also keeps the value within int: with 2 s left,
      // 2000000 becomes 100000 and the loop comes round again.
      const int us = static_cast<int>(std::min<std::int64_t>(left.count(), 100000));
      if (pa_mainloop_prepare(loop_, us) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  std::string connect(const std::string& server, Clock::time_point deadline) {
    if (context_ == nullptr) return "sound server: no client context";
    // A null server name selects the library's default, and the flag keeps the attempt from
    // starting a sound server that is not running.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return error("sound server: cannot connect");
    const bool settled = runUntil(
        [this] {
          const pa_context_state_t s = pa_context_get_state(context_);
          // The in-between connecting states count as good, so the wait ends only on ready, failed
          // or terminated.
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        deadline);
    if (!settled) return "sound server: no answer";
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return error("sound server: refused");
    return {};
  }

  std::string error(const std::string& what) const {
    const int code = context_ != nullptr ? pa_context_errno(context_) : 0;
    return code != 0 ? what + ": " + pa_strerror(code) : what;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
};

struct Listing {
  CaptureDeviceList* out;
  bool done = false;
};

// Runs once per source with eol 0, then once more with eol nonzero to close the list, when info
// must not be read.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<Listing*>(userdata);
  if (eol != 0 || info == nullptr) {
    listing->done = true;
    return;
  }
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  listing->out->devices.push_back({info->name != nullptr ? info->name : "",
                                   info->description != nullptr ? info->description : ""});
}

// Running totals in raw sample units. The squares are summed as double because two full-scale
// samples already reach 2 * 32768 * 32768 = 2147483648, one more than a signed 32-bit integer
// holds.
struct Meter {
  std::size_t wanted = 0;
  std::size_t seen = 0;
  std::int32_t peak = 0;
  double sumSquares = 0;
};

void onRecorded(pa_stream* s, std::size_t, void* userdata) {
  auto* meter = static_cast<Meter*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    // Zero bytes means that there is no fragment to read, and then there is nothing to drop
    // either.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) carries no samples; it is dropped all the same.
    if (data != nullptr) {
      const auto* samples = static_cast<const std::int16_t*>(data);
      const std::size_t n = bytes / sizeof(std::int16_t);
      // Samples past the wanted count are not measured, but their fragment is still dropped below
      // so that the outer loop can end.
      for (std::size_t i = 0; i < n && meter->seen < meter->wanted; ++i, ++meter->seen) {
        const std::int32_t v = samples[i];
        meter->peak = std::max(meter->peak, v < 0 ? -v : v);
        meter->sumSquares += static_cast<double>(v) * v;
      }
    }
    pa_stream_drop(s);
  }
}

}  // namespace

CaptureDeviceList ListCaptureDevices(std::chrono::milliseconds timeout, const std::string& server) {
  CaptureDeviceList result;
  const auto deadline = Clock::now() + timeout;
  PulseSession pulse;
  result.error = pulse.connect(server, deadline);
  if (!result.error.empty()) return result;
  Listing listing{&result};
  pa_operation* op = pa_context_get_source_info_list(pulse.context(), onSourceInfo, &listing);
  if (op == nullptr) {
    result.error = pulse.error("sound server: cannot list sources");
    return result;
  }
  const bool finished = pulse.runUntil([&] { return listing.done; }, deadline);
  // listing is destroyed before pulse, so the request is cancelled to keep a late answer from
  // writing to it.
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) {
    // A partial list is discarded, as the caller could not tell it from a complete one.
    result.devices.clear();
    result.error = "sound server: source list did not arrive";
  }
  return result;
}

InputLevel MeasureInputLevel(const std::string& source, std::chrono::milliseconds duration,
                             std::chrono::milliseconds timeout, const std::string& server) {
  InputLevel level;
  const auto deadline = Clock::now() + duration + timeout;
  PulseSession pulse;
  level.error = pulse.connect(server, deadline);
  if (!level.error.empty()) return level;

  // Native byte order lets onRecorded read the data directly as int16_t.
  const pa_sample_spec spec{PA_SAMPLE_S16NE, kLevelRate, 1};
  pa_stream*& stream = pulse.stream();
  stream = pa_stream_new(pulse.context(), "Microphone level", &spec, nullptr);
  if (stream == nullptr) {
    level.error = pulse.error("sound server: cannot create a record stream");
    return level;
  }
  Meter meter;
  // Multiplied before dividing to keep short durations exact: 500 ms gives 500 * 8000 / 1000 =
  // 4000 samples.
  meter.wanted = static_cast<std::size_t>(duration.count()) * kLevelRate / 1000;
  pa_stream_set_read_callback(stream, onRecorded, &meter);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &spec));  // 20 ms pieces
  if (pa_stream_connect_record(stream, source.empty() ? nullptr : source.c_str(), &attr,
                               PA_STREAM_ADJUST_LATENCY) < 0) {
    level.error = pulse.error("sound server: cannot record");
    return level;
  }
  const bool complete = pulse.runUntil(
      [&] { return meter.seen >= meter.wanted || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); },
      deadline);
  // A broken stream is an error even if some samples arrived before it failed.
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    level.error = pulse.error("sound server: no such source " + source);
    return level;
  }
  // Running out of time is an error only with no samples at all; otherwise the level covers what
  // did arrive.
  if (!complete && meter.seen == 0) {
    level.error = "sound server: no samples from the source";
    return level;
  }
  // Dividing by 32768 keeps the result within 1 even for a sample of -32768; a peak of 16384 gives
  // 0.5.
  level.peak = meter.peak / 32768.0;
  // The mean is taken over the samples seen, not those wanted. A zero duration sees none and must
  // not divide by zero.
  level.rms = meter.seen > 0 ? std::sqrt(meter.sumSquares / meter.seen) / 32768.0 : 0;
  return level;
}

}  // namespace velto::audio
