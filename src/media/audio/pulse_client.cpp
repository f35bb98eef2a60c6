/*
 * Connects to the sound server once and keeps the outcome for the whole process. The first
 * getPulse runs connect, which builds a threaded main loop and a context, then polls the context
 * until it is ready, has failed or 2 s have passed. Everything done on a running loop takes its
 * lock, which code elsewhere gets through PulseClient::Lock.
 */
#include "media/audio/pulse_client.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace velto::audio {

namespace {

void onContextState(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

PulseResult connect() {
  PulseResult result;
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr) {
    result.error = "cannot create the sound-server client loop";
    return result;
  }
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Private Velto");
  pa_context* context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Private Velto", props);
  pa_proplist_free(props);
  if (context == nullptr) {
    pa_threaded_mainloop_free(loop);
    result.error = "cannot create the sound-server context";
    return result;
  }
  // Installed before connecting, so no state change is missed.
  pa_context_set_state_callback(context, onContextState, loop);
  // The lock is held from before the loop thread starts, so that thread cannot run callbacks until
  // the first unlock below.
  pa_threaded_mainloop_lock(loop);
  std::string error;
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop) < 0) {
    error = pa_strerror(pa_context_errno(context));
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) break;
      // Failed and terminated are final states, so waiting out the deadline would gain nothing.
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = pa_strerror(pa_context_errno(context));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "sound server did not answer within 2 s";
        break;
      }
      // Woken by the state callback; the loop's own timers wake it at least every few ms.
      pa_threaded_mainloop_unlock(loop);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa_threaded_mainloop_lock(loop);
    }
  }
  pa_threaded_mainloop_unlock(loop);
  if (!error.empty()) {
    // Stopping joins the loop thread, which needs the lock to finish, hence the unlock above. With
    // that thread gone, the context can be released without locking.
    pa_threaded_mainloop_stop(loop);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_free(loop);
    result.error = error;
    return result;
  }
  result.client = new PulseClient(loop, context);  // kept for the life of the process
  return result;
}

}  // namespace

bool PulseClient::alive() const {
  // Takes the loop's lock, so it must not be called from a callback on the loop's thread.
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PulseClient::Lock::Lock(const PulseClient& client) : loop_(client.loop()) {
  pa_threaded_mainloop_lock(loop_);
}

PulseClient::Lock::~Lock() {
  pa_threaded_mainloop_unlock(loop_);
}

const PulseResult& getPulse() {
  // Initialising a local static is thread-safe: callers arriving during the first attempt wait for
  // it and get the same result, including a failure.
  static const PulseResult result = connect();
  return result;
}

}  // namespace velto::audio
