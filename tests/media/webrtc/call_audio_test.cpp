// A call's voice through the real sound server: each side's microphone is a private null sink's
// monitor with a tone played into it, each side's speaker another private null sink.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "call_pair.hpp"
#include "media/webrtc/remote_track.hpp"
#include "sink_recorder.hpp"
#include "sound_analysis.hpp"
#include "tone_player.hpp"

using namespace std::chrono_literals;
using namespace velto::webrtc;
using namespace velto::webrtc::testing;
using namespace velto::audio::testing;

namespace {

constexpr double kAliceTone = 1000;
constexpr double kBobTone = 600;
// The tones are played at half of full scale and arrive near that. A loaded machine (parallel
// tests, sanitizers) can break the voice up; it stays far above what a muted or silent side
// leaves (below 0.02).
constexpr double kHeard = 0.08;

struct Side {
  PrivateNullSink mic, speaker;
  CallManagerOptions options() const {
    auto o = CallPair::Loopback();
    o.captureSource = mic.Name() + ".monitor";
    o.playbackSink = speaker.Name();
    return o;
  }
};

std::vector<std::int16_t> record(const PrivateNullSink& speaker, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  EXPECT_EQ(rec.Start(speaker.Name()), "");
  std::this_thread::sleep_for(length);
  return rec.Stop();
}

// How strongly each tone sounds on a speaker over a stretch of the call.
struct Heard {
  double alice = 0, bob = 0;
};

Heard listen(const PrivateNullSink& speaker, std::chrono::milliseconds length) {
  MonitorRecorder rec;
  EXPECT_EQ(rec.Start(speaker.Name()), "");
  std::this_thread::sleep_for(length);
  const auto samples = rec.Stop();
  const Sounding all{0, static_cast<double>(samples.size()) / kRecordRate};
  return {ToneAmplitude(samples, kRecordRate, all, kAliceTone),
          ToneAmplitude(samples, kRecordRate, all, kBobTone)};
}

class CallAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
    a_ = std::make_unique<Side>();
    b_ = std::make_unique<Side>();
    for (auto* s : {&a_->mic, &a_->speaker, &b_->mic, &b_->speaker}) ASSERT_TRUE(s->Loaded());
    ASSERT_EQ(aliceVoice_.Start(a_->mic.Name(), kAliceTone), "");
    ASSERT_EQ(bobVoice_.Start(b_->mic.Name(), kBobTone), "");
    pair_ = std::make_unique<CallPair>(a_->options(), b_->options());
  }
  void TearDown() override {
    pair_.reset();
    aliceVoice_.Stop();
    bobVoice_.Stop();
  }

  std::unique_ptr<Side> a_, b_;
  TonePlayer aliceVoice_, bobVoice_;
  std::unique_ptr<CallPair> pair_;
};

TEST_F(CallAudio, EachSideHearsTheOtherAndMuteSilencesOnlyTheMutedSide) {
  ASSERT_EQ(pair_->Connect(), "");
  ASSERT_TRUE(pair_->WaitConnected());
  // The streams open once the connection is up; wait for the first sound on both speakers.
  EXPECT_TRUE(Eventually([&] { return listen(b_->speaker, 200ms).alice > kHeard; }, 3s));
  EXPECT_TRUE(Eventually([&] { return listen(a_->speaker, 200ms).bob > kHeard; }, 3s));

  const Heard atBob = listen(b_->speaker, 600ms);
  const Heard atAlice = listen(a_->speaker, 600ms);
  EXPECT_GT(atBob.alice, kHeard) << "bob does not hear alice";
  EXPECT_LT(atBob.bob, 0.02) << "bob hears himself";
  EXPECT_GT(atAlice.bob, kHeard) << "alice does not hear bob";
  EXPECT_LT(atAlice.alice, 0.02) << "alice hears herself";

  pair_->alice->SetMuted("bob", true);
  std::this_thread::sleep_for(200ms);
  const Heard mutedAtBob = listen(b_->speaker, 500ms);
  const Heard stillAtAlice = listen(a_->speaker, 500ms);
  EXPECT_LT(mutedAtBob.alice, 0.01) << "alice is heard while muted";
  EXPECT_GT(stillAtAlice.bob, kHeard) << "muting alice silenced bob too";

  pair_->alice->SetMuted("bob", false);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(listen(b_->speaker, 500ms).alice, kHeard) << "alice is not heard after unmuting";
}

// ---- codecs ----

struct CodecCase {
  const char* name;
  std::vector<AudioCodec> alice, bob;
  const char* expected;  // the codec both sides receive
  int aliceOpusPayloadType = kOpusPayloadType;
};

class CallCodecs : public ::testing::TestWithParam<CodecCase> {};

// Opus when both offer it, under whatever payload type the caller gave it; a peer that knows
// only PCMU, as caller or as callee, gets PCMU both ways, and each side still hears the other.
TEST_P(CallCodecs, BothSidesSpeakTheCodecTheyShare) {
  if (!SoundServerReachable()) GTEST_SKIP() << "no sound server answers";
  const CodecCase& c = GetParam();
  Side a, b;
  for (auto* s : {&a.mic, &a.speaker, &b.mic, &b.speaker}) ASSERT_TRUE(s->Loaded());
  TonePlayer aliceVoice, bobVoice;
  ASSERT_EQ(aliceVoice.Start(a.mic.Name(), kAliceTone), "");
  ASSERT_EQ(bobVoice.Start(b.mic.Name(), kBobTone), "");
  auto ao = a.options(), bo = b.options();
  ao.audioCodecs = c.alice;
  ao.opusPayloadType = c.aliceOpusPayloadType;
  bo.audioCodecs = c.bob;
  CallPair pair(ao, bo);
  std::mutex mu;
  std::string atAlice, atBob;
  pair.alice->SetOnRemoteAudio([&](const std::string&, std::shared_ptr<RemoteTrack> track) {
    std::lock_guard lock(mu);
    atAlice = track->codec();
  });
  pair.bob->SetOnRemoteAudio([&](const std::string&, std::shared_ptr<RemoteTrack> track) {
    std::lock_guard lock(mu);
    atBob = track->codec();
  });
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  EXPECT_TRUE(Eventually([&] { return listen(b.speaker, 200ms).alice > kHeard; }, 3s));
  EXPECT_TRUE(Eventually([&] { return listen(a.speaker, 200ms).bob > kHeard; }, 3s));
  std::lock_guard lock(mu);
  EXPECT_EQ(atAlice, std::string("audio/") + c.expected);
  EXPECT_EQ(atBob, std::string("audio/") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, CallCodecs,
    ::testing::Values(CodecCase{"BothOpus", DefaultAudioCodecs(), DefaultAudioCodecs(), "OPUS"},
                      CodecCase{"OpusUnderAnotherPayloadType", DefaultAudioCodecs(),
                                DefaultAudioCodecs(), "OPUS", 109},
                      CodecCase{"CallerOnlyPcmu", {AudioCodec::PCMU}, DefaultAudioCodecs(), "PCMU"},
                      CodecCase{
                          "CalleeOnlyPcmu", DefaultAudioCodecs(), {AudioCodec::PCMU}, "PCMU"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a lossy link ----

// The link is made on the sender's side, between its payloader and the stack: a drop element,
// then a clock wait of 40 ms give or take 10 per packet. (e2e_lossy_link_test makes the link
// between network namespaces, with nftables and vde wirefilter.) A lost or late packet must not
// leave a gap the listener hears.
struct LossCase {
  const char* name;
  AudioCodec codec;
  double lossPercent;
  double maxSilentShare;
};

class LossyLink : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyLink, ToneKeepsSoundingAtTheFarEnd) {
  if (!SoundServerReachable()) GTEST_SKIP() << "no sound server answers";
  const LossCase& c = GetParam();
  Side a, b;
  for (auto* s : {&a.mic, &a.speaker, &b.mic, &b.speaker}) ASSERT_TRUE(s->Loaded());
  TonePlayer aliceVoice;
  ASSERT_EQ(aliceVoice.Start(a.mic.Name(), kAliceTone), "");
  auto ao = a.options(), bo = b.options();
  ao.audioCodecs = bo.audioCodecs = {c.codec};
  ao.sendLossPercent = c.lossPercent;
  ao.sendDelayMs = 40;
  ao.sendJitterMs = 10;
  CallPair pair(ao, bo);
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  ASSERT_TRUE(Eventually([&] { return listen(b.speaker, 200ms).alice > kHeard; }, 3s));
  const auto samples = record(b.speaker, 4s);
  const double silent = SilentWindowShare(samples, kRecordRate);
  EXPECT_LE(silent, c.maxSilentShare) << "share of silent 20 ms windows";
}

// The bounds leave room for a loaded machine; the benchmark reports the figures.
INSTANTIATE_TEST_SUITE_P(Drops, LossyLink,
                         ::testing::Values(LossCase{"Opus5", AudioCodec::Opus, 5, 0.02},
                                           LossCase{"Pcmu5", AudioCodec::PCMU, 5, 0.04}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- echo ----

// The far end's speaker is its microphone (its sink's monitor), as a loudspeaker next to the
// microphone would be, and the far end speaks too: with the far end's echo cancellation on, the
// near end hears its own voice back at least 20 dB quieter than with it off, and still hears the
// far end.
TEST(CallEcho, FarEndCancellationTakesTheEchoDownTwentyDecibels) {
  if (!SoundServerReachable()) GTEST_SKIP() << "no sound server answers";
  auto heardAtAlice = [](bool cancel) {
    Side a;
    PrivateNullSink loop;
    EXPECT_TRUE(a.mic.Loaded() && a.speaker.Loaded() && loop.Loaded());
    TonePlayer aliceVoice, bobVoice;
    EXPECT_EQ(aliceVoice.Start(a.mic.Name(), kAliceTone), "");
    EXPECT_EQ(bobVoice.Start(loop.Name(), kBobTone, 0.25), "");
    auto ao = a.options();
    ao.echoCancellation = false;  // only the far end's canceller is measured
    auto bo = CallPair::Loopback();
    bo.captureSource = loop.Name() + ".monitor";
    bo.playbackSink = loop.Name();
    bo.echoCancellation = cancel;
    CallPair pair(ao, bo);
    EXPECT_EQ(pair.Connect(), "");
    EXPECT_TRUE(pair.WaitConnected());
    // The canceller adapts in the first seconds of the call.
    std::this_thread::sleep_for(4s);
    return listen(a.speaker, 2s);
  };
  const Heard off = heardAtAlice(false);
  const Heard on = heardAtAlice(true);
  ASSERT_GT(off.alice, kHeard) << "without cancellation the echo should be plain";
  const double db = 20 * std::log10(off.alice / std::max(on.alice, 1e-6));
  RecordProperty("echo_reduction_db", std::to_string(db));
  EXPECT_GE(db, 20) << "echo " << off.alice << " without cancellation, " << on.alice << " with";
  EXPECT_GT(on.bob, kHeard / 2) << "the canceller silenced the far end's own voice";
}

}  // namespace
