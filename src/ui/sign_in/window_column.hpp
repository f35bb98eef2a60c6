#pragma once
// The shared shape of the sign-in and registration windows: one fixed-width column, centred,
// with the theme's padding between rows.
#include <QLabel>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/theme/theme_fonts.hpp"

namespace velto::ui {

// Gives window a fixed size and a column of the given width centred across it; rows go into
// the returned layout.
QVBoxLayout* NewCentredColumn(QWidget* window, int windowWidth, int windowHeight, int columnWidth);

// Adds widget to column with the theme's padding on every side.
void AddPadded(QVBoxLayout* column, QWidget* widget);

// A label that shows its text as plain text, never as markup.
QLabel* NewPlainLabel(const QString& text, TextStyle style, Qt::Alignment alignment,
                      QWidget* parent = nullptr);

}  // namespace velto::ui
