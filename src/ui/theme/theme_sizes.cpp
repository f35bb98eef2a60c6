/*
 * Looks up theme sizes by name in two constant tables, built on first use: the theme's own values
 * first, then the defaults.
 */
#include "ui/theme/theme_sizes.hpp"

#include <QHash>

namespace velto::ui {

namespace {

const QHash<QString, int>& overrides() {
  static const QHash<QString, int> table{
      {"text", 14},       {"padding", 8},     {"scrollBar", 12},
      {"helperText", 11}, {"iconInline", 20}, {"inputBorder", 1},
  };
  return table;
}

const QHash<QString, int>& defaults() {
  static const QHash<QString, int> table{
      {"text", 13},          {"padding", 6},     {"scrollBar", 14},      {"helperText", 11},
      {"iconInline", 16},    {"inputBorder", 1}, {"headingText", 24},    {"subHeadingText", 18},
      {"lineSpacing", 4},    {"inputRadius", 4}, {"selectionRadius", 3}, {"separatorThickness", 1},
      {"scrollBarSmall", 4},
  };
  return table;
}

}  // namespace

int DefaultThemeSize(const QString& name) {
  return defaults().value(name, 0);
}

// "text" gives 14 here but 13 from DefaultThemeSize; "headingText" is not overridden, so both give
// 24.
int ThemeSize(const QString& name) {
  const auto it = overrides().constFind(name);
  return it != overrides().constEnd() ? *it : DefaultThemeSize(name);
}

}  // namespace velto::ui
