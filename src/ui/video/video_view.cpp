/*
 * Takes frames from a producer's thread to the screen. push scales each frame to the last known
 * view size and queues the result, setPicture stores it and asks for a repaint, and paintEvent
 * draws it or, without a picture, the note. The view and its sink share the size through two
 * atomics that resizeEvent writes and push reads.
 */
#include "ui/video/video_view.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>

namespace velto::ui {

FrameSink::FrameSink(VideoView* view)
    : view_(view), width_(view->minimumWidth()), height_(view->minimumHeight()) {}

void FrameSink::push(const QImage& frame) {
  if (frame.isNull()) return;
  // Keeps the target at least 1 by 1 when the view has been squeezed to nothing.
  const QSize target(std::max(1, width_.load()), std::max(1, height_.load()));
  QImage scaled = frame.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPointer<VideoView> view = view_;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Posted to the application object, not to the view, which may be gone by then; the pointer is
  // tested only when the queued call runs.
  QMetaObject::invokeMethod(
      app,
      [view, scaled = std::move(scaled)] {
        if (view) view->setPicture(scaled);
      },
      Qt::QueuedConnection);
}

VideoView::VideoView(QSize size, QWidget* parent) : QWidget(parent) {
  setMinimumSize(size);
  setAccessibleName("Video");
  setAttribute(Qt::WA_TranslucentBackground);
  sink_ = std::make_shared<FrameSink>(this);
}

void VideoView::setPicture(const QImage& picture) {
  picture_ = picture;
  update();
}

void VideoView::setNote(const QString& note) {
  note_ = note;
  setAccessibleDescription(note);
  update();
}

void VideoView::resizeEvent(QResizeEvent* event) {
  sink_->width_ = event->size().width();
  sink_->height_ = event->size().height();
  QWidget::resizeEvent(event);
}

void VideoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!picture_.isNull()) {
    // Frames were scaled for the size at the time; fit again if the view changed since.
    QSize s = picture_.size().scaled(size(), Qt::KeepAspectRatio);
    // Centres the picture: 640x480 in an 800x480 view keeps its size and starts at x = (800 - 640)
    // / 2 = 80.
    const QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, picture_);
    return;
  }
  if (!note_.isEmpty()) {
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, note_);
  }
}

}  // namespace velto::ui
