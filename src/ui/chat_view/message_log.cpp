#include "ui/chat_view/message_log.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/bubbles/message_bubble.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

MessageLog::MessageLog(SlicerPtr slicer, QWidget* parent)
    : QScrollArea(parent), slicer_(std::move(slicer)) {
  setObjectName("messageLog");
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  column_ = new QWidget;
  column_->setObjectName("messageColumn");
  box_ = new QVBoxLayout(column_);
  const int pad = ThemeSize("padding");
  box_->setContentsMargins(pad, pad, pad, pad);
  box_->setSpacing(pad);
  box_->addStretch(1);  // few bubbles sit at the top, not spread out
  setWidget(column_);

  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (followBottom_) bar->setValue(max);
    checkNearTop();
  });
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    followBottom_ = value >= bar->maximum();
    checkNearTop();
  });
}

bool MessageLog::shows(qint64 id) const {
  auto it = byId_.find(id);
  return it != byId_.end() && it->second;
}

int MessageLog::count() const {
  return box_->count() - 1;
}

QWidget* MessageLog::bubbleAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return box_->itemAt(index)->widget();
}

MessageBubble* MessageLog::makeBubble(const LogEntry& entry, QWidget* parent) {
  auto* bubble = new MessageBubble(entry.author, entry.body, entry.mine, slicer_, parent);
  bubble->setTime(entry.time);
  if (!entry.delivery.isEmpty()) bubble->setDelivery(entry.delivery, entry.onRetry);
  if (entry.id != 0) byId_[entry.id] = bubble;
  return bubble;
}

void MessageLog::setDayLine(MessageBubble* bubble, qint64 previousTime) const {
  const qint64 now = Now ? Now() : QDateTime::currentSecsSinceEpoch();
  const qint64 t = bubble->time();
  const bool newDay = t > 0 && (previousTime <= 0 ||
                                QDateTime::fromSecsSinceEpoch(previousTime).toLocalTime().date() !=
                                    QDateTime::fromSecsSinceEpoch(t).toLocalTime().date());
  bubble->setDayLine(newDay ? DayLineText(t, now) : QString());
}

void MessageLog::append(const LogEntry& entry) {
  auto* previous = dynamic_cast<MessageBubble*>(bubbleAt(count() - 1));
  MessageBubble* bubble = makeBubble(entry, nullptr);
  setDayLine(bubble, previous ? previous->time() : 0);
  box_->insertWidget(count(), bubble);
  // Settled and scrolled now, so the new bubble costs one repaint rather than one per pass.
  if (followBottom_) scrollToBottom();
}

void MessageLog::setDelivery(qint64 id, const QString& text, std::function<void()> onRetry) {
  auto it = byId_.find(id);
  if (it == byId_.end() || !it->second) return;
  it->second->setDelivery(text, std::move(onRetry));
}

void MessageLog::appendWidget(QWidget* widget) {
  box_->insertWidget(count(), widget);
  if (followBottom_) scrollToBottom();
}

void MessageLog::prepend(const std::vector<LogEntry>& older) {
  if (older.empty()) {
    exhausted_ = true;
    asking_ = false;
    return;
  }
  QScrollBar* bar = verticalScrollBar();
  const int fromBottom = bar->maximum() - bar->value();
  const bool follow = followBottom_;
  auto* firstShown = dynamic_cast<MessageBubble*>(bubbleAt(0));
  qint64 previous = 0;
  for (int i = 0; i < int(older.size()); ++i) {
    MessageBubble* bubble = makeBubble(older[i], column_);
    setDayLine(bubble, previous);
    previous = bubble->time();
    bubble->show();  // before it joins the layout, which counts visible items only
    box_->insertWidget(i, bubble);
  }
  // The bubble that was first may now follow one of its own day.
  if (firstShown) setDayLine(firstShown, previous);
  settleLayout();
  followBottom_ = follow;
  bar->setValue(bar->maximum() - fromBottom);
  // Only now: while the range grew, the old position still looked like the top.
  asking_ = false;
}

void MessageLog::scrollToBottom() {
  followBottom_ = true;
  settleLayout();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void MessageLog::settleLayout() {
  // The scroll range follows the column's size on the layout pass the event loop would run
  // next; run it now so a position can be kept across an insertion.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QEvent request(QEvent::LayoutRequest);
  QScrollArea::event(&request);  // the column's new size, and with it the range
}

void MessageLog::checkNearTop() {
  if (exhausted_ || asking_ || !OnNearTop) return;
  QScrollBar* bar = verticalScrollBar();
  // Reading the newest messages needs nothing older, unless they do not even fill the view.
  if (followBottom_ && bar->maximum() > 0) return;
  if (bar->value() > viewport()->height()) return;
  asking_ = true;
  // Not from inside the scroll bar's own signal: prepend moves the bar again.
  QTimer::singleShot(0, this, [this] {
    if (OnNearTop) OnNearTop();
  });
}

}  // namespace velto::ui
