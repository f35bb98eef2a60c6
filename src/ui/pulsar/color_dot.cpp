/*
 * Paints a filled, antialiased circle across a widget of fixed size; a fully transparent fill
 * draws nothing, and setting the colour it already has causes no repaint.
 */
#include "ui/pulsar/color_dot.hpp"

#include <QPainter>

namespace velto::ui {

ColorDot::ColorDot(QColor fill, int diameter, QWidget* parent) : QWidget(parent), fill_(fill) {
  setFixedSize(diameter, diameter);
  setAttribute(Qt::WA_TranslucentBackground);
}

void ColorDot::setFill(QColor fill) {
  if (fill == fill_) return;
  fill_ = fill;
  update();
}

void ColorDot::paintEvent(QPaintEvent*) {
  if (fill_.alpha() == 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawEllipse(rect());
}

}  // namespace velto::ui
