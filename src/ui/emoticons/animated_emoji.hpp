#pragma once
// An emoticon drawn from its sprite-sheet frames, animated at 80 ms per frame while visible.
#include <QString>
#include <QWidget>
#include <chrono>
#include <memory>

#include "ui/emoticons/frame_cache.hpp"
#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

inline constexpr int kEmojiFrameMs = 80;

// The frame shown elapsedMs after an emoticon was made: frame 1 at 80 ms, frame 0 again after a
// full cycle (2.56 s for 32 frames).
int EmojiFrameAt(qint64 elapsedMs, int frames);

class AnimatedEmoji : public QWidget {
  Q_OBJECT

 public:
  AnimatedEmoji(QString shortcut, std::shared_ptr<const EmoticonFrameList> frames,
                QWidget* parent = nullptr);
  ~AnimatedEmoji() override;

  const QString& shortcut() const { return shortcut_; }
  int frames() const { return int(frames_->size()); }
  int current() const { return current_; }
  std::chrono::steady_clock::time_point bornAt() const { return born_; }

  // Shows the frame due at `now`; repaints only when it changed. Called by the EmojiClock.
  void Advance(std::chrono::steady_clock::time_point now);

  QSize sizeHint() const override { return {32, 32}; }
  QSize minimumSizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QString shortcut_;
  std::shared_ptr<const EmoticonFrameList> frames_;
  std::shared_ptr<const EmoticonFrameList> scaled_;  // frames_ at the size last painted
  QSize scaledPixels_;
  qreal scaledDpr_ = 0;
  // The phase follows the creation time, so an emoticon that was hidden resumes where it would
  // have been had it kept animating, at no cost while hidden.
  std::chrono::steady_clock::time_point born_;
  int current_ = 0;
};

// None when the shortcut has no frames on the sheet or there is no sheet.
AnimatedEmoji* NewAnimatedEmoji(const QString& shortcut, const SlicerPtr& slicer,
                                QWidget* parent = nullptr);

}  // namespace velto::ui
