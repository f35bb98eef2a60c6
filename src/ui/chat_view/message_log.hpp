#pragma once
// The scrolling column of bubbles of one conversation. Older messages are put in front in
// pages as the reader nears the top, so a long history opens with only its newest page built.
#include <QScrollArea>
#include <QString>
#include <functional>
#include <vector>

#include "ui/sprites/aero_slicer.hpp"

class QVBoxLayout;

namespace velto::ui {

struct LogEntry {
  QString author;
  QString body;
  bool mine = false;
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

  int count() const;
  QWidget* bubbleAt(int index) const;

  // Asked for older entries when the reader scrolls near the top. The answer comes through
  // prepend; an empty prepend means there is nothing older and the log stops asking.
  std::function<void()> OnNearTop;

 private:
  void settleLayout();
  void checkNearTop();

  SlicerPtr slicer_;
  QWidget* column_;
  QVBoxLayout* box_;
  bool followBottom_ = true;  // until the reader scrolls away from the newest message
  bool exhausted_ = false;
  bool asking_ = false;
};

}  // namespace velto::ui
