#include "ui/home/filled_panel.hpp"

#include <QPainter>

namespace velto::ui {

FilledPanel::FilledPanel(QColor fill, QColor outline, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline) {}

void FilledPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), fill_);
  p.setPen(QPen(outline_, 1));
  p.setBrush(Qt::NoBrush);
  // The pen straddles the edge; pull it in so all of the line is inside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace velto::ui
