#pragma once
// The scrolling column of bubbles of one conversation. Older messages are put in front in
// pages as the reader nears the top, so a long history opens with only its newest page built.
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <map>
#include <vector>

#include "ui/sprites/aero_slicer.hpp"

class QVBoxLayout;

namespace velto::ui {

struct LogEntry {
  QString author;
  QString body;
  bool mine = false;
  qint64 time = 0;   // seconds since 1970 UTC; 0: no time shown, no day line
  qint64 id = 0;     // the caller's key for later delivery changes; 0: none
  QString delivery;  // what became of an own message; empty: nothing shown
  std::function<void()> onRetry;
};

class MessageLog : public QScrollArea {
 public:
  explicit MessageLog(SlicerPtr slicer, QWidget* parent = nullptr);

  void append(const LogEntry& entry);
  // Puts any widget (a file transfer's row) after the last bubble; the log takes it.
  void appendWidget(QWidget* widget);
  // Puts older entries (oldest first) before the first bubble; what the reader sees stays put.
  void prepend(const std::vector<LogEntry>& older);
  void scrollToBottom();

  // Changes the delivery line of the bubble appended or prepended with this id.
  void setDelivery(qint64 id, const QString& text, std::function<void()> onRetry = {});

  int count() const;
  // True when a bubble appended or prepended with this id is still in the log.
  bool shows(qint64 id) const;
  QWidget* bubbleAt(int index) const;

  // Asked for older entries when the reader scrolls near the top. The answer comes through
  // prepend; an empty prepend means there is nothing older and the log stops asking.
  std::function<void()> OnNearTop;

 private:
  void settleLayout();
  void checkNearTop();
  class MessageBubble* makeBubble(const LogEntry& entry, QWidget* parent);
  // The day line of a bubble whose predecessor was sent at previousTime (0: none before it).
  void setDayLine(class MessageBubble* bubble, qint64 previousTime) const;

  SlicerPtr slicer_;
  QWidget* column_;
  QVBoxLayout* box_;
  bool followBottom_ = true;  // until the reader scrolls away from the newest message
  bool exhausted_ = false;
  bool asking_ = false;
  std::map<qint64, QPointer<class MessageBubble>> byId_;
  // Tests and screenshots set the clock that decides "Today" and "Yesterday".
 public:
  std::function<qint64()> Now;
};

}  // namespace velto::ui
