#pragma once
// The local camera as a stream of raw RGB frames. CameraCapture is the GStreamer one, inside the
// media module; the client holds a ModuleCamera that opens it there when capture starts.
#include <functional>
#include <string>

#include "media/webrtc/jpeg_codec.hpp"

namespace velto::webrtc {

struct CameraOptions {
  // A GStreamer source description, e.g. "v4l2src" or "videotestsrc is-live=true".
  std::string source = "v4l2src";
  int width = 640;
  int height = 480;
};

class CameraSource {
 public:
  using FrameCallback = std::function<void(const RgbImage& frame)>;
  using ErrorCallback = std::function<void(const std::string& error)>;

  virtual ~CameraSource() = default;

  // Set before Start. Frames arrive on a streaming thread, one at a time; the callback must not
  // call Stop. A read error after a good start comes through onError.
  virtual void SetOnFrame(FrameCallback callback) = 0;
  virtual void SetOnError(ErrorCallback callback) = 0;
  // Starts capture once; later calls do nothing and succeed. Empty on success, otherwise why the
  // camera could not be opened (a failed start is not retried).
  virtual std::string Start() = 0;
  // Ends capture; no frame callback runs after it returns. Idempotent.
  virtual void Stop() = 0;
};

}  // namespace velto::webrtc
