#include "ui/bubbles/message_bubble.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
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
  column->setContentsMargins(pad, pad, pad, pad);
  column->setSpacing(pad);

  auto* name = new QLabel;
  name->setObjectName("bubbleSender");
  name->setTextFormat(Qt::PlainText);
  name->setText(sender);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  column->addWidget(name);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(pad);
  for (QWidget* piece : parseRichText(body, sheet)) row->addWidget(piece);
  row->addStretch(1);
  column->addLayout(row);
}

void MessageBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF area = rect();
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
