#include "ui/theme/velto_theme.hpp"

#include <QApplication>

#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_palette.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/theme/velto_style.hpp"

namespace velto::ui {

QColor VeltoTheme::Color(const QString& name, ThemeVariant variant) const {
  return ThemeColor(name, variant);
}
QFont VeltoTheme::Font(TextStyle style) const {
  return ThemeFont(style);
}
QIcon VeltoTheme::Icon(const QString& name) const {
  return ThemeIcon(name);
}
int VeltoTheme::Size(const QString& name) const {
  return ThemeSize(name);
}

void InstallVeltoTheme(QApplication& app) {
  app.setStyle(new VeltoStyle);
  // The surfaces are fixed light colours in both variants, so the dark variant's light text
  // would vanish on them: the palette always takes the light variant.
  app.setPalette(VeltoPalette(ThemeVariant::Light));
  app.setFont(ThemeFont(TextStyle::Regular));
}

}  // namespace velto::ui
