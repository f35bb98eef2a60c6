#pragma once
// Labels of the home view. Every text is shown as plain text, never as markup.
#include <QColor>
#include <QLabel>
#include <QString>

#include "ui/theme/theme_fonts.hpp"

namespace velto::ui {

// pixelSize 0 is the theme's text size.
QLabel* NewHomeLabel(const QString& text, TextStyle style, int pixelSize = 0,
                     QWidget* parent = nullptr);

// Sets the colour the label's text is drawn in.
void SetLabelColour(QLabel* label, const QColor& colour);

}  // namespace velto::ui
