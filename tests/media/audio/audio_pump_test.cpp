// The microphone pump against the real sound server: the microphone is a private null sink's
// monitor with a tone played into it.
#include "media/audio/audio_pump.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio/pcmu.hpp"
#include "sink_recorder.hpp"
#include "tone_player.hpp"

using namespace std::chrono_literals;
using namespace velto::audio;
using namespace velto::audio::testing;

namespace {

// What the pump wrote, frame by frame.
class FrameLog {
 public:
  std::string write(std::span<const std::uint8_t> frame, int ms) {
    std::lock_guard lock(mu_);
    frames_.emplace_back(frame.begin(), frame.end());
    durations_.push_back(ms);
    cv_.notify_all();
    return failAfter_ >= 0 && static_cast<int>(frames_.size()) > failAfter_ ? "track gone" : "";
  }
  std::vector<std::vector<std::uint8_t>> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<int> durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
  }
  void failAfter(int n) {
    std::lock_guard lock(mu_);
    failAfter_ = n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<int> durations_;
  int failAfter_ = -1;
};

bool isSilence(const std::vector<std::uint8_t>& frame) {
  return std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == kPcmuSilence; });
}

// Loud: the decoded frame's peak is well above the noise floor.
bool isLoud(const std::vector<std::uint8_t>& frame) {
  int peak = 0;
  for (std::int16_t s : decodePCMUFrame(frame)) peak = std::max(peak, std::abs(int(s)));
  return peak > 4000;
}

class AudioPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SoundServerReachable())
      GTEST_SKIP() << "no sound server answers (run inside scripts/desktop-env.sh)";
    mic_ = std::make_unique<PrivateNullSink>();
    ASSERT_TRUE(mic_->Loaded());
    ASSERT_EQ(tone_.Start(mic_->Name(), 440), "");
  }

  std::unique_ptr<AudioPump> makePump(std::atomic<bool>& muted) {
    AudioPump::Hooks hooks;
    hooks.isMuted = [&muted] { return muted.load(); };
    hooks.write = [this](std::span<const std::uint8_t> f, int ms) { return log_.write(f, ms); };
    return std::make_unique<AudioPump>("bob", mic_->Name() + ".monitor", std::move(hooks));
  }

  std::unique_ptr<PrivateNullSink> mic_;
  TonePlayer tone_;
  FrameLog log_;
};

TEST_F(AudioPumpTest, SendsTheMicrophoneAndMuteSendsSilenceFromTheNextFrame) {
  std::atomic<bool> muted{false};
  auto pump = makePump(muted);
  pump->Start();
  // Wait for the tone to reach the frames (the record stream starts a little later).
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::size_t loudAt = 0;
  while (loudAt == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    auto frames = log_.frames();
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (isLoud(frames[i])) loudAt = i + 1;
  }
  ASSERT_GT(loudAt, 0u) << "the tone never reached the pump";
  muted = true;
  const std::size_t mutedFrom = log_.frames().size() + 1;
  ASSERT_TRUE(log_.waitFor(mutedFrom + 10, 2s));
  muted = false;
  const std::size_t unmutedFrom = log_.frames().size() + 1;
  ASSERT_TRUE(log_.waitFor(unmutedFrom + 10, 2s));
  pump->Stop();

  const auto frames = log_.frames();
  for (const auto& f : frames) ASSERT_EQ(f.size(), AudioPump::kFrameSamples);
  for (int ms : log_.durations()) ASSERT_EQ(ms, 20);
  for (std::size_t i = mutedFrom; i < unmutedFrom - 1; ++i)
    EXPECT_TRUE(isSilence(frames[i])) << "frame " << i << " while muted";
  // The queue held a second of tone while muted, so sound resumes with the next frame.
  EXPECT_TRUE(isLoud(frames[unmutedFrom])) << "first frame after unmuting";
}

TEST_F(AudioPumpTest, NoFrameAfterStopAndTheRecordStreamIsGone) {
  std::atomic<bool> muted{false};
  auto pump = makePump(muted);
  pump->Start();
  ASSERT_TRUE(log_.waitFor(5, 3s));
  pump->Stop();
  const std::size_t after = log_.frames().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.frames().size(), after);
  // No record stream is left on this test's microphone (other tests may record elsewhere).
  auto shell = [](const std::string& command) {
    std::string text;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    if (p != nullptr) ::pclose(p);
    return text;
  };
  const std::string source =
      shell("pactl list short sources | awk '$2 == \"" + mic_->Name() + ".monitor\" {print $1}'");
  ASSERT_FALSE(source.empty());
  const std::string streams = shell(
      "pactl list short source-outputs | awk '$2 == " + source.substr(0, source.find('\n')) + "'");
  EXPECT_EQ(streams, "") << "record streams still on the microphone";
}

TEST_F(AudioPumpTest, WriteErrorEndsThePump) {
  std::atomic<bool> muted{false};
  log_.failAfter(3);
  auto pump = makePump(muted);
  pump->Start();
  ASSERT_TRUE(log_.waitFor(4, 3s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_.frames().size(), 4u);
}

// A microphone unplugged mid-call: the pump goes on with silence instead of stopping or crashing.
TEST_F(AudioPumpTest, MicrophoneThatDisappearsFallsBackToSilence) {
  std::atomic<bool> muted{false};
  auto pump = makePump(muted);
  pump->Start();
  ASSERT_TRUE(log_.waitFor(10, 3s));
  tone_.Stop();
  mic_.reset();  // unloads the sink and with it the monitor the pump records
  std::this_thread::sleep_for(200ms);
  const std::size_t after = log_.frames().size();
  ASSERT_TRUE(log_.waitFor(after + 10, 2s)) << "the pump stopped sending";
  const auto frames = log_.frames();
  for (std::size_t i = after; i < frames.size(); ++i) EXPECT_TRUE(isSilence(frames[i]));
}

}  // namespace
