// Video frames: CPU per frame to encode a 640 x 480 camera picture into its "VID" message and to
// decode it again, and the frames a test-pattern camera delivers through the whole send path
// (capture, rate limit, encode, channel, decode) in a second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../tests/media/webrtc/loopback_channel.hpp"
#include "../../tests/support/temp_dir.hpp"
#include "media/webrtc/camera_capture.hpp"
#include "media/webrtc/data_channel_media.hpp"
#include "media/webrtc/video_frames.hpp"

namespace {

using namespace velto::webrtc;

RgbImage cameraPicture() {
  RgbImage picture;
  CameraCapture camera({"videotestsrc num-buffers=1 pattern=ball", 640, 480});
  std::atomic<bool> got{false};
  camera.SetOnFrame([&](const RgbImage& f) {
    if (!got) picture = f;
    got = true;
  });
  camera.Start();
  while (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  camera.Stop();
  return picture;
}

void BM_EncodeVideoFrame(benchmark::State& state) {
  const RgbImage picture = cameraPicture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string error;
    const Bytes message = EncodeVideoMessage(picture, error);
    bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeVideoFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeVideoFrame(benchmark::State& state) {
  std::string error;
  const Bytes jpeg = EncodeJpeg(cameraPicture(), kVideoJpegQuality, error);
  for (auto _ : state) {
    auto picture = DecodeJpeg(jpeg, error);
    benchmark::DoNotOptimize(picture);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeVideoFrame)->Unit(benchmark::kMillisecond);

// One second of a 30 fps test camera through the whole path: at most 10 frames arrive.
void BM_CameraToPeerOneSecond(benchmark::State& state) {
  velto::test::TempDir dir;
  int received = 0;
  for (auto _ : state) {
    auto [toBob, toAnn] = testing::LoopbackChannel::Pair("bob", "ann");
    DataChannelMedia ann(dir.path() / "a", [](const std::string&) { return true; });
    DataChannelMedia bob(dir.path() / "b", [](const std::string&) { return true; });
    ann.setupDataChannel("bob", toBob);
    bob.setupDataChannel("ann", toAnn);
    std::atomic<int> frames{0};
    bob.OnRemoteVideoFrameFor("ann", [&](const RgbImage&) { ++frames; });
    ann.AddVideoTrack("bob");
    CameraCapture camera({"videotestsrc is-live=true pattern=ball", 640, 480});
    camera.SetOnFrame([&](const RgbImage& f) { ann.WriteVideoFrame("bob", f); });
    camera.Start();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    camera.Stop();
    toBob->Drain();
    received = frames;
    bob.OnRemoteVideoFrameFor("ann", {});
  }
  state.counters["frames_per_second"] = received;
}
BENCHMARK(BM_CameraToPeerOneSecond)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
