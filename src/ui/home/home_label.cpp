/*
 * Creates labels fixed to plain text with a theme font, and recolours them through a copy of their
 * palette, so its other roles stay unchanged.
 */
#include "ui/home/home_label.hpp"

#include <QPalette>

namespace velto::ui {

QLabel* NewHomeLabel(const QString& text, TextStyle style, int pixelSize, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(ThemeFont(style, pixelSize));
  return label;
}

void SetLabelColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace velto::ui
