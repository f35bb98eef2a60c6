#pragma once
// Named colours of the theme, for the light and the dark variant.
#include <QColor>
#include <QString>

namespace velto::ui {

enum class ThemeVariant { Light, Dark };

// The theme's own colour for the names it sets ("background", "inputBackground", "button",
// "primary", "success", "scrollBar", "separator"), whatever the variant; for every other name
// the default theme's colour for that variant; transparent for a name nobody knows.
QColor ThemeColor(const QString& name, ThemeVariant variant);

// The default theme alone, without the overrides above.
QColor DefaultThemeColor(const QString& name, ThemeVariant variant);

}  // namespace velto::ui
