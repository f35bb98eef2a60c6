// A call's voice through the real sound server: each side's microphone is a private null sink's
// monitor with a tone played into it, each side's speaker another private null sink.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "call_pair.hpp"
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

struct Side {
  PrivateNullSink mic, speaker;
  CallManagerOptions options() const {
    auto o = CallPair::Loopback();
    o.captureSource = mic.Name() + ".monitor";
    o.playbackSink = speaker.Name();
    return o;
  }
};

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
  EXPECT_TRUE(Eventually([&] { return listen(b_->speaker, 200ms).alice > 0.2; }, 3s));
  EXPECT_TRUE(Eventually([&] { return listen(a_->speaker, 200ms).bob > 0.2; }, 3s));

  const Heard atBob = listen(b_->speaker, 600ms);
  const Heard atAlice = listen(a_->speaker, 600ms);
  // The tones are played at half of full scale; PCMU and resampling keep most of it.
  EXPECT_GT(atBob.alice, 0.2) << "bob does not hear alice";
  EXPECT_LT(atBob.bob, 0.02) << "bob hears himself";
  EXPECT_GT(atAlice.bob, 0.2) << "alice does not hear bob";
  EXPECT_LT(atAlice.alice, 0.02) << "alice hears herself";

  pair_->alice->SetMuted("bob", true);
  std::this_thread::sleep_for(200ms);
  const Heard mutedAtBob = listen(b_->speaker, 500ms);
  const Heard stillAtAlice = listen(a_->speaker, 500ms);
  EXPECT_LT(mutedAtBob.alice, 0.01) << "alice is heard while muted";
  EXPECT_GT(stillAtAlice.bob, 0.2) << "muting alice silenced bob too";

  pair_->alice->SetMuted("bob", false);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(listen(b_->speaker, 500ms).alice, 0.2) << "alice is not heard after unmuting";
}

}  // namespace
