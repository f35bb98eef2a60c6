/*
 * Shows camera pictures in a video view and passes each frame on to an optional callback. The
 * camera is started on starter_, and failures come back to the view through onUi.
 */
#include "app/windows/video_preview.hpp"

#include <QImage>
#include <QPointer>

#include "app/on_ui.hpp"
#include "common/log.hpp"
#include "ui/video/video_view.hpp"

namespace velto::app {

VideoPreview::VideoPreview(QSize size, webrtc::CameraOptions camera)
    : view_(new ui::VideoView(size)), sink_(view_->frameSink()), camera_(std::move(camera)) {}

VideoPreview::~VideoPreview() {
  // camera_.Start() runs on starter_, so that is stopped first and the camera after it.
  starter_.Stop();
  camera_.Stop();
}

void VideoPreview::Start() {
  // StopPreview does not reset started_, so a later Start does nothing.
  if (started_) return;
  started_ = true;
  camera_.SetOnFrame([this](const webrtc::RgbImage& frame) {
    Show(frame);
    if (onFrame_) onFrame_(frame);
  });
  QPointer<ui::VideoView> view = view_;
  starter_.Post([this, view] {
    const std::string error = camera_.Start();
    if (error.empty()) return;
    Logf("[Video] Error: %s", error.c_str());
    onUi([view] {
      if (view) view->setNote("No camera found");
    });
  });
}

void VideoPreview::StopPreview() {
  starter_.Stop();
  camera_.Stop();
}

void VideoPreview::Show(const webrtc::RgbImage& frame) {
  // Frames without area are dropped. Rows are packed at three bytes a pixel: 640 pixels make 1920
  // bytes.
  if (frame.width <= 0 || frame.height <= 0) return;
  // The copy keeps the picture valid once the frame's buffer is gone.
  const QImage image =
      QImage(frame.pixels.data(), frame.width, frame.height, frame.width * 3, QImage::Format_RGB888)
          .copy();
  sink_->push(image);
}

}  // namespace velto::app
