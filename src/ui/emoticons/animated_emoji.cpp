/*
 * Draws one emoticon and picks its frame from the time since the widget was made. Showing a widget
 * with several frames registers it with the shared EmojiClock, whose ticks call Advance; hiding or
 * destroying it takes it off again. Advance asks for a repaint only when the index changes, and
 * paintEvent draws that index from a list scaled to the widget's current size.
 */
#include "ui/emoticons/animated_emoji.hpp"

#include <QPainter>
#include <algorithm>

#include "ui/emoticons/emoji_clock.hpp"

namespace velto::ui {

int EmojiFrameAt(qint64 elapsedMs, int frames) {
  if (frames <= 1 || elapsedMs <= 0) return 0;
  // At 80 ms a frame, 200 ms gives 200 / 80 = 2, and with 32 frames 2600 ms gives 32 % 32 = 0.
  return int((elapsedMs / kEmojiFrameMs) % frames);
}

// A null list is replaced by an empty one, so frames() and paintEvent can dereference frames_
// without a null check.
AnimatedEmoji::AnimatedEmoji(QString shortcut, std::shared_ptr<const EmoticonFrameList> frames,
                             QWidget* parent)
    : QWidget(parent),
      shortcut_(std::move(shortcut)),
      frames_(frames ? std::move(frames) : std::make_shared<const EmoticonFrameList>()),
      born_(std::chrono::steady_clock::now()) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

AnimatedEmoji::~AnimatedEmoji() {
  // The clock holds a bare pointer to this widget, so it must be told before the memory goes.
  if (EmojiClock* clock = EmojiClock::Existing()) clock->Unwatch(this);
}

void AnimatedEmoji::Advance(std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - born_);
  const int next = EmojiFrameAt(elapsed.count(), frames());
  if (next == current_) return;
  current_ = next;
  update();
}

void AnimatedEmoji::paintEvent(QPaintEvent*) {
  if (frames_->empty()) return;
  const QImage& original = (*frames_)[size_t(current_)];
  if (original.isNull()) return;  // that cell lies off the sheet; the next one may not
  const QSize fitted = original.size().scaled(size(), Qt::KeepAspectRatio);
  if (fitted.isEmpty()) return;
  const qreal dpr = devicePixelRatioF();
  const QSize pixels = (QSizeF(fitted) * dpr).toSize();
  // A 32 x 32 fit at a pixel ratio of 1.5 needs 48 x 48 pixels, so a move to another screen can
  // call for a new list even when the widget keeps its size.
  if (!scaled_ || pixels != scaledPixels_ || dpr != scaledDpr_) {
    scaled_ = ScaledEmoticonFrames(frames_, pixels, dpr);
    scaledPixels_ = pixels;
    scaledDpr_ = dpr;
  }
  const QImage& frame = (*scaled_)[size_t(current_)];
  if (frame.isNull()) return;
  QPainter p(this);
  p.drawImage(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), frame);
}

void AnimatedEmoji::showEvent(QShowEvent*) {
  if (frames() <= 1) return;  // a still picture needs no clock
  // The index stood still while the widget was hidden, so it is brought up to date before the
  // first paint.
  Advance(std::chrono::steady_clock::now());
  if (EmojiClock* clock = EmojiClock::Instance()) clock->Watch(this);
}

void AnimatedEmoji::hideEvent(QHideEvent*) {
  if (EmojiClock* clock = EmojiClock::Existing()) clock->Unwatch(this);
}

AnimatedEmoji* NewAnimatedEmoji(const QString& shortcut, const SlicerPtr& slicer, QWidget* parent) {
  if (!slicer) return nullptr;
  const auto where = FindAnimatedEmoticon(shortcut);
  if (!where) return nullptr;
  return new AnimatedEmoji(shortcut, EmoticonFramesFor(*slicer, shortcut, *where), parent);
}

}  // namespace velto::ui
