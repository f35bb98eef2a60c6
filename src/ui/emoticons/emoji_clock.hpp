#pragma once
// One timer that drives every visible animated emoticon; it runs only while one is visible.
#include <QObject>
#include <QTimer>
#include <vector>

namespace velto::ui {

class AnimatedEmoji;

class EmojiClock : public QObject {
  Q_OBJECT

 public:
  // The application's clock, made on first use and owned by the application object.
  static EmojiClock* Instance();
  // The clock if one was made, without making one (for teardown paths).
  static EmojiClock* Existing();

  void Watch(AnimatedEmoji* emoji);
  void Unwatch(AnimatedEmoji* emoji);

  bool IsRunning() const { return timer_.isActive(); }
  int WatchedCount() const { return int(watched_.size()); }

 private:
  explicit EmojiClock(QObject* parent);
  void tick();

  QTimer timer_;
  std::vector<AnimatedEmoji*> watched_;
};

}  // namespace velto::ui
