// Voice over an imperfect link, two call managers in one process through PulseAudio null sinks:
//   the share of silent 20 ms windows at the far end at 0, 2, 5 and 10 % packet loss, for Opus
//   and for PCMU, on a link of 40 ± 10 ms;
//   mouth-to-ear on that link and on plain loopback;
//   CPU per call side with Opus, echo cancellation and noise suppression.
// The link is made inside the sender's pipeline (a drop element, then a clock wait with per
// packet jitter, between its payloader and the stack); traffic stays on loopback.
//   voice_link_bench [seconds recorded per loss level = 5]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "call_pair.hpp"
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

constexpr unsigned kLinkDelayMs = 40;
constexpr unsigned kLinkJitterMs = 10;

struct Link {
  AudioCodec codec = AudioCodec::Opus;
  double lossPercent = 0;
  unsigned delayMs = kLinkDelayMs;
  unsigned jitterMs = kLinkJitterMs;
  bool echoCancellation = true;
  // Off where a steady tone is measured: suppression takes it away as noise.
  bool noiseSuppression = false;
};

// Alice's side carries the link; bob listens.
struct Call {
  PrivateNullSink aMic, aSpeaker, bMic, bSpeaker;
  std::unique_ptr<CallPair> pair;

  explicit Call(const Link& link) {
    auto a = CallPair::Loopback(), b = CallPair::Loopback();
    a.captureSource = aMic.Name() + ".monitor";
    a.playbackSink = aSpeaker.Name();
    b.captureSource = bMic.Name() + ".monitor";
    b.playbackSink = bSpeaker.Name();
    a.audioCodecs = b.audioCodecs = {link.codec};
    a.echoCancellation = b.echoCancellation = link.echoCancellation;
    a.noiseSuppression = b.noiseSuppression = link.noiseSuppression;
    a.sendLossPercent = link.lossPercent;
    a.sendDelayMs = link.delayMs;
    a.sendJitterMs = link.jitterMs;
    pair = std::make_unique<CallPair>(a, b);
  }
  bool connect() { return pair->Connect().empty() && pair->WaitConnected(10s); }
};

std::vector<std::int16_t> record(const PrivateNullSink& sink, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  if (!rec.Start(sink.Name()).empty()) return {};
  std::this_thread::sleep_for(length);
  return rec.Stop();
}

// Percent of silent 20 ms windows at bob's speaker while alice speaks a steady tone; negative
// when the call did not connect or never sounded.
double silentShare(const Link& link, std::chrono::milliseconds length) {
  Call call(link);
  TonePlayer voice;
  if (!voice.Start(call.aMic.Name(), 1000).empty() || !call.connect()) return -1;
  const auto deadline = Clock::now() + 5s;
  while (FindSounding(record(call.bSpeaker, 200ms), kRecordRate).duration == 0)
    if (Clock::now() > deadline) return -1;
  return 100 * SilentWindowShare(record(call.bSpeaker, length), kRecordRate);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Tone onsets in alice's microphone against their arrival on bob's speaker.
double mouthToEar(const Link& link) {
  Call call(link);
  if (!call.connect()) return -1;
  std::this_thread::sleep_for(1s);
  const std::vector<double> samples = MouthToEarSamples(call.aMic.Name(), call.bSpeaker.Name());
  return median(samples);
}

double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const auto length = std::chrono::milliseconds(
      static_cast<long>(1000 * (argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0)));
  if (!SoundServerReachable()) {
    std::printf("voice link: skipped (no sound server)\n");
    return 0;
  }
  std::printf("silent 20 ms windows at the far end, link %u ± %u ms, %.0f s per level:\n",
              kLinkDelayMs, kLinkJitterMs, length.count() / 1000.0);
  std::printf("  loss     Opus     PCMU\n");
  for (double loss : {0.0, 2.0, 5.0, 10.0}) {
    Link opus, pcmu;
    opus.lossPercent = pcmu.lossPercent = loss;
    pcmu.codec = AudioCodec::PCMU;
    const double o = silentShare(opus, length);
    const double p = silentShare(pcmu, length);
    std::printf("  %4.0f %%  %5.2f %%  %5.2f %%%s\n", loss, o, p,
                loss == 5 ? "   (goal with Opus <= 1 %)" : "");
    std::fflush(stdout);
  }

  Link opusLink, pcmuLink, loopback;
  pcmuLink.codec = AudioCodec::PCMU;
  pcmuLink.echoCancellation = false;
  loopback.delayMs = loopback.jitterMs = 0;
  std::printf("mouth-to-ear, Opus with echo cancellation, link %u ± %u ms: %.1f ms (goal <= %u)\n",
              kLinkDelayMs, kLinkJitterMs, mouthToEar(opusLink), kLinkDelayMs + 60);
  std::printf("mouth-to-ear, PCMU without echo cancellation, same link: %.1f ms\n",
              mouthToEar(pcmuLink));
  std::printf("mouth-to-ear, Opus with echo cancellation, plain loopback: %.1f ms\n",
              mouthToEar(loopback));
  Link opusPlain = opusLink;
  opusPlain.echoCancellation = false;
  std::printf("mouth-to-ear, Opus without echo cancellation, same link: %.1f ms\n",
              mouthToEar(opusPlain));
  std::fflush(stdout);

  {
    Link plain;
    plain.delayMs = plain.jitterMs = 0;
    plain.noiseSuppression = true;
    Call call(plain);
    TonePlayer aliceVoice, bobVoice;
    aliceVoice.Start(call.aMic.Name(), 1000);
    bobVoice.Start(call.bMic.Name(), 600);
    if (call.connect()) {
      std::this_thread::sleep_for(1s);
      const double cpu0 = cpuSeconds();
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(4s);
      const double cpu = cpuSeconds() - cpu0;
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf(
          "CPU per call side, Opus + echo cancellation + noise suppression, both speaking: %.2f %% "
          "of one core "
          "(goal <= 10 %%)\n",
          100 * cpu / wall / 2);
    }
  }
  return 0;
}
