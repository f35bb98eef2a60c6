/*
 * Shows one message as a column of rows: an optional day line, a header with name and time, the
 * body, and an optional delivery row. The constructor builds only the name and the body. The other
 * labels are created by their setters when first needed and then reused, being hidden and not
 * deleted when cleared, so the setters can be called repeatedly and in any order.
 */
#include "ui/bubbles/message_bubble.hpp"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "ui/bubbles/rich_text.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

MessageBubble::MessageBubble(const QString& sender, const QString& body, bool mine,
                             const SlicerPtr& sheet, QWidget* parent)
    : QWidget(parent), mine_(mine) {
  setObjectName("messageBubble");
  const int pad = ThemeSize("padding");
  auto* column = new QVBoxLayout(this);
  column_ = column;
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(pad);
  header_ = new QHBoxLayout;
  header_->setContentsMargins(0, 0, 0, 0);
  header_->setSpacing(pad);
  column->addLayout(header_);

  auto* name = new QLabel;
  name->setObjectName("bubbleSender");
  // Keeps a name that contains tags from being rendered as markup.
  name->setTextFormat(Qt::PlainText);
  name->setText(sender);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  // The stretch gives the name all spare width, which pushes a time label added later to the far
  // edge.
  header_->addWidget(name, 1);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(pad);
  // Text labels arrive without a parent; adding the finished row to the column below hands them to
  // the bubble.
  for (QWidget* piece : parseRichText(body, sheet)) row->addWidget(piece);
  row->addStretch(1);
  column->addLayout(row);
}

// Compares local calendar days, not elapsed time: a message from 23:59 read at 00:01 is already
// "Yesterday".
QString DayLineText(qint64 unixSeconds, qint64 nowSeconds) {
  const QDate day = QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime().date();
  const QDate today = QDateTime::fromSecsSinceEpoch(nowSeconds).toLocalTime().date();
  if (day == today) return QStringLiteral("Today");
  if (day == today.addDays(-1)) return QStringLiteral("Yesterday");
  return QLocale::system().toString(day, QLocale::LongFormat);
}

void MessageBubble::setTime(qint64 unixSeconds) {
  // Kept even when no label is shown, so time() returns exactly what was passed in.
  time_ = unixSeconds;
  if (unixSeconds <= 0) {
    if (timeLabel_) timeLabel_->hide();
    return;
  }
  if (!timeLabel_) {
    timeLabel_ = new QLabel(this);
    timeLabel_->setObjectName("bubbleTime");
    timeLabel_->setTextFormat(Qt::PlainText);
    timeLabel_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    header_->addWidget(timeLabel_);
  }
  const QDateTime local = QDateTime::fromSecsSinceEpoch(unixSeconds).toLocalTime();
  // Hours and minutes in the user's own style; seconds say nothing in a chat.
  QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
  // Drops the seconds together with the separator before them, so "HH:mm:ss" becomes "HH:mm",
  // while an AM/PM marker after them stays.
  format.remove(QRegularExpression(QStringLiteral("[:.]s+")));
  timeLabel_->setText(QLocale::system().toString(local.time(), format));
  timeLabel_->setAccessibleName(QLocale::system().toString(local, QLocale::LongFormat));
  timeLabel_->show();
}

void MessageBubble::setDayLine(const QString& text) {
  if (text.isEmpty()) {
    if (dayLabel_) dayLabel_->hide();
    return;
  }
  if (!dayLabel_) {
    dayLabel_ = new QLabel(this);
    dayLabel_->setObjectName("bubbleDay");
    dayLabel_->setTextFormat(Qt::PlainText);
    dayLabel_->setAlignment(Qt::AlignCenter);
    // Index 0 places the line above the header, whatever rows were added before it.
    column_->insertWidget(0, dayLabel_);
  }
  dayLabel_->setText(text);
  dayLabel_->setAccessibleName(text);
  dayLabel_->show();
}

// The first call builds the whole row, even for an empty text, so the code after it can rely on
// both the label and the button.
void MessageBubble::setDelivery(const QString& text, std::function<void()> onRetry) {
  if (!deliveryLabel_) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    deliveryLabel_ = new QLabel(this);
    deliveryLabel_->setObjectName("bubbleDelivery");
    deliveryLabel_->setTextFormat(Qt::PlainText);
    retryButton_ = new QPushButton(QStringLiteral("Retry"), this);
    retryButton_->setObjectName("retryButton");
    retryButton_->setAccessibleName(QStringLiteral("Retry sending this message"));
    row->addStretch(1);
    row->addWidget(deliveryLabel_);
    row->addWidget(retryButton_);
    column_->addLayout(row);
  }
  deliveryLabel_->setText(text);
  deliveryLabel_->setAccessibleName(text);
  deliveryLabel_->setVisible(!text.isEmpty());
  // Each call replaces the previous retry action. Without this, handlers would pile up and one
  // click would run them all; it also removes any other receiver connected to this button's
  // clicked signal.
  QObject::disconnect(retryButton_, &QPushButton::clicked, nullptr, nullptr);
  // Noted before the move below, after which onRetry's content can no longer be relied on.
  const bool canRetry = bool(onRetry);
  if (onRetry) {
    QObject::connect(retryButton_, &QPushButton::clicked, this, std::move(onRetry));
  }
  retryButton_->setVisible(!text.isEmpty() && canRetry);
}

void MessageBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF area = rect();
  // Both points lie on the top edge, so the colour changes from left to right only and looks the
  // same at any bubble height.
  QLinearGradient gradient(area.topLeft(), area.topRight());
  gradient.setColorAt(0, mine_ ? QColor(210, 235, 250, 255) : QColor(235, 235, 235, 255));
  gradient.setColorAt(1, mine_ ? QColor(225, 245, 255, 255) : QColor(248, 248, 248, 255));
  p.fillRect(area, gradient);
  p.setPen(QPen(mine_ ? QColor(0, 175, 240, 40) : QColor(0, 0, 0, 20), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(area.adjusted(0.5, 0.5, -0.5, -0.5));
}

QWidget* NewMessageBubble(const QString& sender, const QString& body, bool mine,
                          const SlicerPtr& sheet, QWidget* parent) {
  return new MessageBubble(sender, body, mine, sheet, parent);
}

}  // namespace velto::ui
