// Cues played through the real sound server of the headless desktop, recorded from a private
// null sink's monitor.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cue_files.hpp"
#include "media/audio/sound_cues.hpp"
#include "sink_recorder.hpp"
#include "sound_analysis.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto::audio;
using namespace velto::audio::testing;

namespace {

// Gives each test its own cue folder and sink. Both are members, so they outlive the cues and
// recorders that a test body holds as locals and that use them.
class AudioCuePlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use
    // sink_ without a null check.
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
    sink_ = std::make_unique<PrivateNullSink>();
    ASSERT_TRUE(sink_->Loaded()) << "could not load a null sink";
  }

  // Replaces only the sink name and keeps the other settings, which lets a test point
  // output.server elsewhere.
  std::unique_ptr<SoundCues> makeCues(SoundCueConfig config = {}) {
    config.output.sink = sink_->Name();
    return std::make_unique<SoundCues>(config);
  }

  // Records while act() runs, then for `tail` more.
  std::vector<std::int16_t> record(const std::function<void()>& act,
                                   std::chrono::milliseconds tail) {
    MonitorRecorder rec;
    const std::string err = rec.Start(sink_->Name());
    // Not an ASSERT, because a fatal assertion needs a function that returns void. A failed start
    // is reported and the recording steps still run.
    EXPECT_EQ(err, "");
    std::this_thread::sleep_for(50ms);
    act();
    // PlaySound does not wait for the sound to end, so tail has to cover the whole cue plus its
    // start-up delay.
    std::this_thread::sleep_for(tail);
    return rec.Stop();
  }

  CueFolder folder_;
  std::unique_ptr<PrivateNullSink> sink_;
};

TEST_F(AudioCuePlayback, EachFileSoundsForItsOwnDurationAndPitch) {
  struct Case {
    int rate, channels;
    double seconds, frequency;
  };
  // Played at the output's rate, the 22 050 Hz file would last 0.25 s at twice the pitch.
  const Case cases[] = {
      {22050, 1, 0.5, 440}, {96000, 2, 0.4, 660}, {44100, 1, 0.3, 880}, {8000, 1, 0.5, 440}};
  auto cues = makeCues();
  ASSERT_EQ(cues->OpenOutput(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    const std::string name = "tone_" + std::to_string(c.rate) + ".wav";
    WriteTone(folder_.Sounds() / name, c.rate, c.channels, c.seconds, c.frequency);
    // The tail is the cue's length plus 600 ms: 1100 ms for a 0.5 s tone.
    auto rec = record([&] { cues->PlaySound(name); },
                      std::chrono::milliseconds(static_cast<int>(c.seconds * 1000) + 600));
    const Sounding s = FindSounding(rec, kRecordRate);
    // The tolerance is six of FindSounding's 10 ms windows. A 0.5 s tone may measure 0.44 to 0.56
    // s, which rules out the 0.25 s of a wrong rate.
    EXPECT_NEAR(s.duration, c.seconds, 0.06);
    EXPECT_NEAR(ZeroCrossingFrequency(rec, kRecordRate, s), c.frequency, c.frequency * 0.05);
  }
}

TEST_F(AudioCuePlayback, OverlappingCuesMix) {
  // The files differ in rate as well as pitch, so the mix has to bring both to the output's rate.
  WriteTone(folder_.Sounds() / "low.wav", 44100, 1, 0.5, 440, 0.3);
  WriteTone(folder_.Sounds() / "high.wav", 22050, 1, 0.5, 1500, 0.3);
  auto cues = makeCues();
  ASSERT_EQ(cues->OpenOutput(), "");

  auto rec = record(
      [&] {
        cues->PlaySound("low.wav");
        cues->PlaySound("high.wav");
      },
      1000ms);
  // The second cue may join up to one buffer (0.1 s) after the first.
  const Sounding s = FindSounding(rec, kRecordRate);
  // Two 0.5 s cues up to 0.1 s apart span 0.5 to 0.6 s, with 0.04 s of slack on either side.
  // Played one after the other they would span 1.0 s.
  EXPECT_GE(s.duration, 0.46);
  EXPECT_LE(s.duration, 0.64);
  // From 0.1 to 0.4 s the second cue has joined and the first has not ended, so both tones must be
  // present at once.
  Sounding middle{s.start + 0.1, 0.3};
  EXPECT_GT(ToneAmplitude(rec, kRecordRate, middle, 440), 0.2);
  EXPECT_GT(ToneAmplitude(rec, kRecordRate, middle, 1500), 0.2);

  // The same cue twice in quick succession overlaps: neither queued after the other (1.0 s)
  // nor dropped (0.5 s).
  rec = record(
      [&] {
        cues->PlaySound("low.wav");
        std::this_thread::sleep_for(200ms);
        cues->PlaySound("low.wav");
      },
      1000ms);
  // The second start comes 0.2 s after the first, so the sound ends at 0.7 s, or 0.8 s with a
  // buffer's delay; 0.06 s of slack on either side gives the bounds.
  const double both = FindSounding(rec, kRecordRate).duration;
  EXPECT_GE(both, 0.64);
  EXPECT_LE(both, 0.86);
}

TEST_F(AudioCuePlayback, BadFilesAreSkippedAndLaterCuesStillPlay) {
  WriteBytes(folder_.Sounds() / "empty.wav", "");
  WriteBytes(folder_.Sounds() / "garbage.wav", std::string(65536, '\x55'));
  WriteTone(folder_.Sounds() / "good.wav", 44100, 1, 0.3, 880);
  auto cues = makeCues();
  ASSERT_EQ(cues->OpenOutput(), "");

  auto rec = record(
      [&] {
        // A file that does not exist, an empty one, one without a WAV header, an empty name and a
        // path that climbs out of the folder.
        for (const char* bad : {"missing.wav", "empty.wav", "garbage.wav", "", "../sounds"})
          cues->PlaySound(bad);
        // Lets every bad cue be dealt with first. Without the wait, SoundingCues could be 0 merely
        // because none had been looked at yet.
        cues->WaitIdle();
        EXPECT_EQ(cues->SoundingCues(), 0u);
        cues->PlaySound("good.wav");
      },
      800ms);
  // The measure runs from the first to the last loud window, so noise from a bad file ahead of the
  // good cue would stretch it beyond 0.36 s.
  const Sounding s = FindSounding(rec, kRecordRate);
  EXPECT_NEAR(s.duration, 0.3, 0.06) << "only the good cue sounds";
}

TEST_F(AudioCuePlayback, DisabledCuesOpenNoFile) {
  const fs::path file = folder_.Sounds() / "watched.wav";
  WriteTone(file, 44100, 1, 0.1, 440);
  auto cues = makeCues();
  ASSERT_EQ(cues->OpenOutput(), "");

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Added after the file is written, so only opens made from here on are seen.
  ASSERT_GE(::inotify_add_watch(fd, file.c_str(), IN_OPEN), 0);
  // Empties the event queue, so each call reports only the opens since the previous one. The
  // non-blocking descriptor ends the loop once nothing is left.
  auto opened = [fd] {
    char buf[4096];
    bool any = false;
    while (::read(fd, buf, sizeof buf) > 0) any = true;
    return any;
  };

  cues->SoundEnabled = false;
  for (int i = 0; i < 5; ++i) cues->PlaySound("watched.wav");
  // Waits for pending work before looking, or an open still to come would be missed.
  cues->WaitIdle();
  EXPECT_FALSE(opened());

  cues->SoundEnabled = true;
  cues->PlaySound("watched.wav");
  cues->WaitIdle();
  EXPECT_TRUE(opened()) << "the watch sees the enabled cue open the file";
  ::close(fd);
}

TEST_F(AudioCuePlayback, FindsTheServerWhenItAppearsLater) {
  const char* server = std::getenv("PULSE_SERVER");
  const std::string real = server;
  ASSERT_EQ(real.rfind("unix:", 0), 0u) << "expects a unix socket server";
  // Nothing exists at this path yet. Connecting to a unix socket follows symlinks, so creating the
  // link later makes the running server appear here.
  const fs::path link = folder_.Root() / "pa-later";

  SoundCueConfig config;
  config.output.server = "unix:" + link.string();
  // No pause between attempts, so the cue played just after the link appears can try again at
  // once.
  config.retry_interval = 0ms;
  auto cues = makeCues(config);
  EXPECT_NE(cues->OpenOutput(), "");
  WriteTone(folder_.Sounds() / "later.wav", 44100, 1, 0.3, 440);
  cues->PlaySound("later.wav");
  cues->WaitIdle();
  // The first cue has looked for the server and failed, and that must not stop a later one from
  // trying.
  EXPECT_FALSE(cues->OutputOpen());

  // Drops the five characters of "unix:", which the check above has made sure are there, and
  // leaves the socket's path.
  fs::create_symlink(real.substr(5), link);
  auto rec = record(
      [&] {
        // OpenOutput is not called again: the cue itself must open the output and then be heard,
        // not be spent on connecting.
        cues->PlaySound("later.wav");
        cues->WaitIdle();
      },
      700ms);
  EXPECT_TRUE(cues->OutputOpen());
  EXPECT_NEAR(FindSounding(rec, kRecordRate).duration, 0.3, 0.06);
}

}  // namespace
