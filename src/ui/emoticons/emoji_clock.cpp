/*
 * Keeps one timer and a list of the animated emoticons now showing. Watch starts the timer with
 * the first entry and Unwatch stops it with the last, so there are no ticks while nothing moves.
 * The list does not own its entries, so an emoticon has to call Unwatch before it is destroyed.
 */
#include "ui/emoticons/emoji_clock.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>

#include "ui/emoticons/animated_emoji.hpp"

namespace velto::ui {

namespace {
// The QPointer turns null when the application object deletes the clock, so a late Existing()
// returns null and not a dangling pointer.
QPointer<EmojiClock>& theClock() {
  static QPointer<EmojiClock> clock;
  return clock;
}
}  // namespace

EmojiClock* EmojiClock::Instance() {
  QPointer<EmojiClock>& clock = theClock();
  if (!clock && QCoreApplication::instance()) clock = new EmojiClock(QCoreApplication::instance());
  return clock;
}

EmojiClock* EmojiClock::Existing() {
  return theClock();
}

EmojiClock::EmojiClock(QObject* parent) : QObject(parent) {
  timer_.setInterval(kEmojiFrameMs);
  connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

void EmojiClock::Watch(AnimatedEmoji* emoji) {
  if (std::find(watched_.begin(), watched_.end(), emoji) != watched_.end()) return;
  watched_.push_back(emoji);
  if (!timer_.isActive()) timer_.start();
}

void EmojiClock::Unwatch(AnimatedEmoji* emoji) {
  auto it = std::find(watched_.begin(), watched_.end(), emoji);
  // An emoticon that is hidden and then destroyed calls this twice; the second call ends here.
  if (it == watched_.end()) return;
  *it = watched_.back();
  // The last entry has already filled the gap, which saves shifting the rest; the list's order
  // carries no meaning.
  watched_.pop_back();
  if (watched_.empty()) timer_.stop();
}

void EmojiClock::tick() {
  const auto now = std::chrono::steady_clock::now();
  // By index: an emoticon's repaint request cannot change the list, but stay safe if it does.
  for (size_t i = 0; i < watched_.size(); ++i) watched_[i]->Advance(now);
}

}  // namespace velto::ui
