#pragma once
// One message: the author's name over the body, on a light gradient with a thin border. Own
// and other messages differ in colour only.
#include <QString>
#include <QWidget>
#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

class MessageBubble : public QWidget {
 public:
  MessageBubble(const QString& sender, const QString& body, bool mine, const SlicerPtr& sheet,
                QWidget* parent = nullptr);

  bool mine() const { return mine_; }

  // The local time it was sent or received, in the corner ("14:05"); 0 shows none.
  void setTime(qint64 unixSeconds);
  qint64 time() const { return time_; }
  // A line above the bubble naming its day, for the first bubble of each day; empty removes it.
  void setDayLine(const QString& text);
  // What became of an own message ("sent", "not sent", ...), under the body; empty removes it.
  // With onRetry a "Retry" button follows the text.
  void setDelivery(const QString& text, std::function<void()> onRetry = {});

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool mine_;
  qint64 time_ = 0;
  QLabel* timeLabel_ = nullptr;
  QLabel* dayLabel_ = nullptr;
  QLabel* deliveryLabel_ = nullptr;
  QPushButton* retryButton_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QHBoxLayout* header_ = nullptr;
};

// The day line of a message time: "Today", "Yesterday", or the local date written out.
QString DayLineText(qint64 unixSeconds, qint64 nowSeconds);

QWidget* NewMessageBubble(const QString& sender, const QString& body, bool mine,
                          const SlicerPtr& sheet, QWidget* parent = nullptr);

}  // namespace velto::ui
