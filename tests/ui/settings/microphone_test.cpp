// The microphone list and the level meter against the headless desktop's PulseAudio.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "media/audio/audio_devices.hpp"
#include "sink_recorder.hpp"

namespace velto::audio {
namespace {

using namespace std::chrono_literals;

// Every TEST_F on this fixture is skipped when no sound server answers, because GTEST_SKIP in
// SetUp keeps the test body from running. MicrophoneWithoutServer is a plain TEST, so it runs
// either way.
class Microphone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SoundServerReachable()) GTEST_SKIP() << "no sound server answers";
  }
};

// Plays a 1 kHz tone at half scale into a sink until stopped.
class Tone {
 public:
  explicit Tone(const std::string& sink) {
    // The thread takes its own copy of the sink name, since the caller's string may be gone before
    // the stream opens.
    thread_ = std::thread([this, sink] {
      const pa_sample_spec spec{PA_SAMPLE_S16NE, 8000, 1};
      int error = 0;
      pa_simple* s = pa_simple_new(nullptr, "velto-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                                   &spec, nullptr, nullptr, &error);
      // A failed connection ends the thread without a report; the tone is then missing and the
      // level checks fail instead.
      if (s == nullptr) return;
      // 160 samples at 8000 Hz are 20 ms, so stop_ is looked at between short writes.
      std::vector<std::int16_t> block(160);
      for (std::size_t n = 0; !stop_;) {
        // n runs on across blocks, which keeps the wave free of jumps. One period is 8 samples,
        // and the peak is 16384 of 32768, or 0.5.
        for (auto& v : block)
          v = static_cast<std::int16_t>(16384 * std::sin(2 * M_PI * 1000 * n++ / 8000.0));
        if (pa_simple_write(s, block.data(), block.size() * 2, &error) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~Tone() {
    // The flag must be set before the join, or the loop would keep playing and the join would not
    // return.
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Microphone, ListsCaptureDevicesButNoMonitors) {
  testing::PrivateNullSink sink;
  ASSERT_TRUE(sink.Loaded());
  CaptureDeviceList list = ListCaptureDevices();
  ASSERT_TRUE(list.error.empty()) << list.error;
  for (const CaptureDevice& d : list.devices) {
    EXPECT_NE(d.name, sink.Name() + ".monitor");
    EXPECT_FALSE(d.name.empty());
  }
}

TEST_F(Microphone, LevelFollowsWhatTheSourceHears) {
  testing::PrivateNullSink sink;
  ASSERT_TRUE(sink.Loaded());
  const std::string monitor = sink.Name() + ".monitor";
  // The quiet reading has to come before the Tone exists, as both readings use the same monitor.
  InputLevel quiet = MeasureInputLevel(monitor, 300ms);
  ASSERT_TRUE(quiet.ok()) << quiet.error;
  EXPECT_LT(quiet.peak, 0.01);
  Tone tone(sink.Name());
  std::this_thread::sleep_for(200ms);  // let the tone reach the sink
  InputLevel loud = MeasureInputLevel(monitor, 300ms);
  ASSERT_TRUE(loud.ok()) << loud.error;
  EXPECT_GT(loud.peak, 0.3);
  // A sine with peak 0.5 has an rms of about 0.35, so both limits leave room for loss.
  EXPECT_GT(loud.rms, 0.2);
}

TEST_F(Microphone, UnknownSourceIsAnError) {
  InputLevel level = MeasureInputLevel("velto_no_such_source", 200ms, 1s);
  EXPECT_FALSE(level.ok());
}

TEST(MicrophoneWithoutServer, ListAndLevelFailQuickly) {
  const auto start = std::chrono::steady_clock::now();
  CaptureDeviceList list = ListCaptureDevices(1s, "unix:/nonexistent/velto-pulse");
  EXPECT_FALSE(list.error.empty());
  EXPECT_TRUE(list.devices.empty());
  InputLevel level = MeasureInputLevel("", 200ms, 1s, "unix:/nonexistent/velto-pulse");
  EXPECT_FALSE(level.ok());
  // The calls are given 1s, and 200ms plus 1s, which is 2.2s together and fits under the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace velto::audio
