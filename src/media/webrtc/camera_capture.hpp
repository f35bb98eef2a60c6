#pragma once
// The local camera as a stream of raw RGB frames, on GStreamer: a source (the camera by default,
// a test pattern in tests) asked for 640 x 480, converted and handed over frame by frame.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "media/webrtc/camera_source.hpp"

typedef struct _GstElement GstElement;

namespace velto::webrtc {

class CameraCapture final : public CameraSource {
 public:
  explicit CameraCapture(CameraOptions options = {});
  // Stops capture and waits for a frame callback that is running.
  ~CameraCapture() override;
  CameraCapture(const CameraCapture&) = delete;
  CameraCapture& operator=(const CameraCapture&) = delete;

  // Set before Start. Frames arrive on GStreamer's streaming thread, one at a time; the
  // callback must not call Stop. A read error after a good start comes through onError.
  void SetOnFrame(FrameCallback callback) override;
  void SetOnError(ErrorCallback callback) override;

  // Starts capture once; later calls do nothing and succeed. Empty on success, otherwise why the
  // camera could not be opened (a failed start is not retried).
  std::string Start() override;
  // Ends capture; no frame callback runs after it returns. Idempotent.
  void Stop() override;

 private:
  void frameArrived(GstElement* sink);
  void reportError(const std::string& error);

  const CameraOptions options_;
  FrameCallback onFrame_;
  ErrorCallback onError_;
  std::mutex mu_;  // guards started_ and the pipeline's life
  bool started_ = false;
  GstElement* pipeline_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace velto::webrtc
