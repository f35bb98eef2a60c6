// The camera on a GStreamer test source (there is no camera on test machines), and what a
// missing camera gives.
#include "media/webrtc/camera_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velto::webrtc {
namespace {

using namespace std::chrono_literals;

struct FrameLog {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  RgbImage last;
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return frames >= n; });
  }
  int Count() {
    std::lock_guard lock(mu);
    return frames;
  }
};

void record(CameraCapture& camera, FrameLog& log) {
  camera.SetOnFrame([&log](const RgbImage& f) {
    std::lock_guard lock(log.mu);
    ++log.frames;
    log.last = f;
    log.cv.notify_all();
  });
}

TEST(CameraCapture, TestSourceDeliversFramesAtTheRequestedSizeUntilStopped) {
  CameraCapture camera({"videotestsrc is-live=true pattern=smpte", 640, 480});
  FrameLog log;
  record(camera, log);
  ASSERT_EQ(camera.Start(), "");
  EXPECT_EQ(camera.Start(), "");  // a second start does nothing
  ASSERT_TRUE(log.WaitFor(3));
  {
    std::lock_guard lock(log.mu);
    EXPECT_EQ(log.last.width, 640);
    EXPECT_EQ(log.last.height, 480);
    ASSERT_EQ(log.last.pixels.size(), 640u * 480 * 3);
    // The top-left bar of the pattern is light grey, not black.
    EXPECT_GT(log.last.pixels[0], 150);
  }
  camera.Stop();
  const int afterStop = log.Count();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(log.Count(), afterStop);
  EXPECT_EQ(camera.Start(), "");  // capture is started once only
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Count(), afterStop);
}

TEST(CameraCapture, MissingCameraOrBadSourceFailsWithAReason) {
  const char* sources[] = {"v4l2src device=/dev/velto-no-such-camera", "no-such-element-src"};
  for (const char* source : sources) {
    CameraCapture camera({source, 640, 480});
    FrameLog log;
    record(camera, log);
    const std::string error = camera.Start();
    EXPECT_FALSE(error.empty()) << source;
    EXPECT_EQ(log.Count(), 0);
    camera.Stop();
  }
}

TEST(CameraCapture, StopWithoutStartIsHarmless) {
  CameraCapture camera({"videotestsrc", 64, 48});
  camera.Stop();
  camera.Stop();
}

}  // namespace
}  // namespace velto::webrtc
