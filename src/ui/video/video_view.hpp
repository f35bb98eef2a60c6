#pragma once
// A video picture (the camera's or the peer's), scaled to fit with its aspect kept; blank
// (transparent) until the first frame, with an optional note such as "No camera found".
// Frames may come from any thread: FrameSink scales them there and hands only the scaled
// picture to the UI thread, and drops it once the view is gone.
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <atomic>
#include <memory>

namespace velto::ui {

class VideoView;

class FrameSink {
 public:
  explicit FrameSink(VideoView* view);
  // Any thread. The frame is scaled to the view's size on the calling thread.
  void push(const QImage& frame);

 private:
  friend class VideoView;
  QPointer<VideoView> view_;
  std::atomic<int> width_;
  std::atomic<int> height_;
};

class VideoView : public QWidget {
 public:
  // Minimum size, and the size frames are scaled to until the view is laid out.
  explicit VideoView(QSize size, QWidget* parent = nullptr);

  std::shared_ptr<FrameSink> frameSink() const { return sink_; }
  // UI thread. Shows an already scaled picture (an empty one blanks the view).
  void setPicture(const QImage& picture);
  const QImage& picture() const { return picture_; }
  // A line shown in the middle while there is no picture.
  void setNote(const QString& note);
  const QString& note() const { return note_; }
  QSize sizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::shared_ptr<FrameSink> sink_;
  QImage picture_;
  QString note_;
};

}  // namespace velto::ui
