/*
 * Lays out the frame that a window then fills with rows. NewCentredColumn has to come first, as it
 * fixes the window's size and returns the layout that AddPadded and the callers add to from top to
 * bottom.
 */
#include "ui/sign_in/window_column.hpp"

#include <QHBoxLayout>

#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {
constexpr int kRowHeight = 30;
}  // namespace

QVBoxLayout* NewCentredColumn(QWidget* window, int windowWidth, int windowHeight, int columnWidth) {
  window->setFixedSize(windowWidth, windowHeight);
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* outer = new QHBoxLayout(window);
  outer->setContentsMargins(0, pad, 0, pad);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(pad);
  auto* holder = new QWidget(window);
  holder->setFixedWidth(columnWidth);
  holder->setLayout(column);
  // Equal stretches split what is left: a window 400 wide with a column of 320 has 40 on either
  // side.
  outer->addStretch(1);
  outer->addWidget(holder);
  outer->addStretch(1);
  return column;
}

// Replaces a minimum height set on the widget before.
void AddPadded(QVBoxLayout* column, QWidget* widget) {
  const int pad = ThemeSize(QStringLiteral("padding"));
  auto* box = new QVBoxLayout;
  box->setContentsMargins(pad, pad, pad, pad);
  // Padded rows are the fields and the main button: one height, so they read as one column.
  widget->setMinimumHeight(kRowHeight);
  box->addWidget(widget);
  column->addLayout(box);
}

QLabel* NewPlainLabel(const QString& text, TextStyle style, Qt::Alignment alignment,
                      QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(ThemeFont(style));
  // Callers choose the horizontal alignment; the vertical centring is added here.
  label->setAlignment(alignment | Qt::AlignVCenter);
  return label;
}

}  // namespace velto::ui
