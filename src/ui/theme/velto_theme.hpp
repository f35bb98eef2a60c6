#pragma once
// The application's one theme: colours, sizes, the font file and the icons.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_fonts.hpp"

class QApplication;

namespace velto::ui {

// Answers the four theme questions; holds no state of its own.
struct VeltoTheme {
  QColor Color(const QString& name, ThemeVariant variant) const;
  QFont Font(TextStyle style) const;
  QIcon Icon(const QString& name) const;
  int Size(const QString& name) const;
};

// Makes the theme the application's: style, palette, font and style sheet. Call once, before
// the first window opens.
void InstallVeltoTheme(QApplication& app);

}  // namespace velto::ui
