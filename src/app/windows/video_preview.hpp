#pragma once
// A picture fed by the camera (the call window's local preview) or by the peer's frames (the
// remote one). The camera starts once, off the UI thread; without a camera the picture stays
// blank with a note. Frames are converted and scaled on the thread they come from; only the
// scaled picture reaches the UI thread.
#include <QSize>
#include <functional>
#include <memory>

#include "media/webrtc/module_camera.hpp"
#include "media/webrtc/task_queue.hpp"

namespace velto::ui {
class VideoView;
class FrameSink;
}  // namespace velto::ui

namespace velto::app {

class VideoPreview {
 public:
  using FrameCallback = std::function<void(const webrtc::RgbImage& frame)>;

  // A blank picture of size, scaled to fit; the widget goes to whatever layout takes it.
  VideoPreview(QSize size, webrtc::CameraOptions camera = {});
  // Stops the camera.
  ~VideoPreview();
  VideoPreview(const VideoPreview&) = delete;
  VideoPreview& operator=(const VideoPreview&) = delete;

  ui::VideoView* Container() const { return view_; }
  // Called with every captured frame on the camera's thread; set before Start.
  void SetOnFrame(FrameCallback callback) { onFrame_ = std::move(callback); }
  // Starts the camera once; later calls do nothing.
  void Start();
  // Ends capture; a preview that never started is unaffected.
  void StopPreview();
  // Any thread: shows a frame (the peer's).
  void Show(const webrtc::RgbImage& frame);

 private:
  ui::VideoView* view_;
  std::shared_ptr<ui::FrameSink> sink_;
  webrtc::ModuleCamera camera_;
  FrameCallback onFrame_;
  bool started_ = false;
  webrtc::TaskQueue starter_;  // last: joined first, before the camera it starts
};

}  // namespace velto::app
