#pragma once
// Named sizes of the theme, in device-independent pixels.
#include <QString>

namespace velto::ui {

// The theme's value for "text" 14, "padding" 8, "scrollBar" 12, "helperText" 11,
// "iconInline" 20 and "inputBorder" 1; the default theme's value for other names; 0 for a
// name nobody knows.
int ThemeSize(const QString& name);
int DefaultThemeSize(const QString& name);

}  // namespace velto::ui
