/*
 * Looks up theme colours by name in two constant tables. ThemeColor tries the overrides first,
 * which hold one colour for both variants, and passes every other name on to DefaultThemeColor,
 * which picks the light or dark half of a pair. The tables are built on first use and not changed
 * afterwards, so lookups share them without a lock. Names are matched exactly, including case.
 */
#include "ui/theme/theme_colors.hpp"

#include <QHash>

namespace velto::ui {

namespace {

struct Pair {
  QColor light, dark;
};

// These win over the defaults in the dark variant too: "button" is (245, 245, 245) for Light and
// Dark alike, although the default table has (58, 58, 62) for Dark. A name that should follow the
// variant must therefore not be listed here.
const QHash<QString, QColor>& overrides() {
  static const QHash<QString, QColor> table{
      {"background", QColor(255, 255, 255, 255)}, {"inputBackground", QColor(255, 255, 255, 255)},
      {"button", QColor(245, 245, 245, 255)},     {"primary", QColor(0, 120, 215, 255)},
      {"success", QColor(125, 190, 0, 255)},      {"scrollBar", QColor(0, 0, 0, 50)},
      {"separator", QColor(210, 210, 210, 255)},
  };
  return table;
}

// Every name in the override table also has an entry here, so DefaultThemeColor can answer for it.
// Colours given without a fourth number are opaque.
const QHash<QString, Pair>& defaults() {
  static const QHash<QString, Pair> table{
      {"background", {QColor(248, 248, 248), QColor(32, 32, 35)}},
      {"inputBackground", {QColor(255, 255, 255), QColor(45, 45, 48)}},
      {"button", {QColor(235, 235, 235), QColor(58, 58, 62)}},
      {"primary", {QColor(40, 110, 220), QColor(70, 140, 240)}},
      {"success", {QColor(60, 160, 60), QColor(80, 190, 80)}},
      {"scrollBar", {QColor(0, 0, 0, 80), QColor(255, 255, 255, 80)}},
      {"separator", {QColor(225, 225, 225), QColor(60, 60, 64)}},
      {"foreground", {QColor(30, 30, 30), QColor(235, 235, 235)}},
      {"disabled", {QColor(0, 0, 0, 66), QColor(255, 255, 255, 66)}},
      {"disabledButton", {QColor(230, 230, 230), QColor(55, 55, 58)}},
      {"placeholder", {QColor(120, 120, 120), QColor(150, 150, 150)}},
      {"hover", {QColor(0, 0, 0, 15), QColor(255, 255, 255, 15)}},
      {"pressed", {QColor(0, 0, 0, 25), QColor(255, 255, 255, 30)}},
      {"focus", {QColor(40, 110, 220, 128), QColor(70, 140, 240, 128)}},
      {"selection", {QColor(40, 110, 220, 64), QColor(70, 140, 240, 90)}},
      {"shadow", {QColor(0, 0, 0, 60), QColor(0, 0, 0, 120)}},
      {"error", {QColor(220, 40, 40), QColor(240, 80, 80)}},
      {"warning", {QColor(240, 150, 0), QColor(250, 170, 40)}},
      {"hyperlink", {QColor(0, 100, 200), QColor(90, 170, 255)}},
      {"menuBackground", {QColor(250, 250, 250), QColor(40, 40, 44)}},
      {"overlayBackground", {QColor(255, 255, 255), QColor(30, 30, 33)}},
      {"headerBackground", {QColor(235, 235, 235), QColor(50, 50, 54)}},
      {"inputBorder", {QColor(180, 180, 180), QColor(90, 90, 90)}},
      {"scrollBarBackground", {QColor(0, 0, 0, 10), QColor(255, 255, 255, 10)}},
      {"foregroundOnPrimary", {QColor(255, 255, 255), QColor(255, 255, 255)}},
      {"foregroundOnSuccess", {QColor(255, 255, 255), QColor(20, 20, 20)}},
      {"foregroundOnError", {QColor(255, 255, 255), QColor(20, 20, 20)}},
      {"foregroundOnWarning", {QColor(20, 20, 20), QColor(20, 20, 20)}},
  };
  return table;
}

}  // namespace

QColor DefaultThemeColor(const QString& name, ThemeVariant variant) {
  const auto it = defaults().constFind(name);
  // Transparent black is still a valid QColor, so a misspelt name paints nothing and isValid()
  // does not reveal it.
  if (it == defaults().constEnd()) return QColor(0, 0, 0, 0);
  return variant == ThemeVariant::Dark ? it->dark : it->light;
}

// For example, "foreground" with Dark is not overridden and comes from the defaults as (235, 235,
// 235).
QColor ThemeColor(const QString& name, ThemeVariant variant) {
  const auto it = overrides().constFind(name);
  return it != overrides().constEnd() ? *it : DefaultThemeColor(name, variant);
}

}  // namespace velto::ui
