// Calls between two call managers in one process over real WebRTC on loopback:
//   offer→connected: the first call of a process whose stack nobody started (it pays the
//   stack's start and the DTLS certificate), the first call after Prepare (the client starts
//   the stack when a conversation opens or a call rings), and warm calls;
//   CPU per call (both sides' microphone pump, RTP, playback);
//   mouth-to-ear latency through PulseAudio: a tone starts in A's microphone sink and is timed
//   on B's speaker sink (skipped without a sound server).
//   call_bench [warm calls=10] [module]   (module: through the media module, as the client)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "call_pair.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "mouth_to_ear.hpp"
#include "sink_recorder.hpp"
#include "sound_analysis.hpp"
#include "tone_player.hpp"

using namespace std::chrono_literals;
using namespace velto::webrtc;
using namespace velto::webrtc::testing;
using namespace velto::audio::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One call: offer made → both sides connected, in ms; negative when it did not connect.
// The stack linked in, or (argument "module") the media module the client loads.
CallPair::StackFactory stackFactory = CallPair::LinkedStack;

std::unique_ptr<CallStack> moduleStack(CallManagerOptions options) {
  return std::make_unique<ModuleCallStack>(std::move(options));
}

CallPair makePair() {
  return CallPair(CallPair::Loopback(), CallPair::Loopback(), stackFactory);
}

double connectOnce(CallPair& pair) {
  const auto start = Clock::now();
  if (!pair.Connect().empty() || !pair.WaitConnected(10s)) return -1;
  return ms(Clock::now() - start);
}

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void mouthToEar() {
  if (!SoundServerReachable()) {
    std::printf("mouth-to-ear: skipped (no sound server)\n");
    return;
  }
  PrivateNullSink aMic, aSpeaker, bMic, bSpeaker;
  auto a = CallPair::Loopback(), b = CallPair::Loopback();
  a.captureSource = aMic.Name() + ".monitor";
  a.playbackSink = aSpeaker.Name();
  b.captureSource = bMic.Name() + ".monitor";
  b.playbackSink = bSpeaker.Name();
  CallPair pair(a, b, stackFactory);
  if (connectOnce(pair) < 0) {
    std::printf("mouth-to-ear: the call did not connect\n");
    return;
  }
  std::this_thread::sleep_for(1s);
  const std::vector<double> samples = MouthToEarSamples(aMic.Name(), bSpeaker.Name());
  std::printf(
      "mouth-to-ear through PulseAudio: median %.1f ms over %zu tone onsets (goal <= 60 ms)\n",
      median(samples), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int warmCalls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (argc > 2 && std::string(argv[2]) == "module") {
    stackFactory = moduleStack;
    std::printf("through the media module\n");
  }
  // Without a sound server the pumps send silence: the connection figures do not need one.
  // The stack starts once per process, so the cold first call is measured in a child forked
  // before anything started (no threads yet).
  std::fflush(stdout);
  if (const pid_t child = fork(); child == 0) {
    CallPair pair = makePair();
    const double cold = connectOnce(pair);
    std::printf("offer->connected, first call of a process, stack not started: %.1f ms\n", cold);
    std::fflush(stdout);
    _exit(0);
  } else if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  {
    // What the client does when a conversation opens or a call rings, a while before the call.
    CallPair pair = makePair();
    pair.alice->Prepare();
    pair.bob->Prepare();
    std::this_thread::sleep_for(2s);
    const double first = connectOnce(pair);
    std::printf("offer->connected, first call of the process after Prepare: %.1f ms\n", first);
  }
  std::vector<double> warm;
  for (int i = 0; i < warmCalls; ++i) {
    CallPair pair = makePair();
    warm.push_back(connectOnce(pair));
  }
  std::printf(
      "offer->connected, warm: median %.1f ms, max %.1f ms over %d calls (goal <= 300 ms)\n",
      median(warm), *std::max_element(warm.begin(), warm.end()), warmCalls);

  {
    CallPair pair = makePair();
    if (connectOnce(pair) > 0) {
      std::this_thread::sleep_for(500ms);
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(3s);
      const double cpu = cpuSeconds() - cpu0;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf(
          "CPU per call side: %.2f %% of one core (%.1f ms per s, both sides in one process)\n",
          100 * cpu / wall / 2, 1000 * cpu / wall / 2);
    }
  }
  mouthToEar();
  return 0;
}
