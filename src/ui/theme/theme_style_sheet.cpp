/*
 * Builds the style sheet text by filling a template with theme colours and sizes. The colours are
 * read for the light variant, so the text does not depend on a variant.
 */
#include "ui/theme/theme_style_sheet.hpp"

#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

// Alpha is written on the 0 to 255 scale that Qt style sheets accept: "scrollBar" becomes "rgba(0,
// 0, 0, 50)".
QString rgba(const char* name) {
  const QColor c = ThemeColor(QString::fromLatin1(name), ThemeVariant::Light);
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(c.alpha());
}

}  // namespace

QString VeltoStyleSheet() {
  const int bar = ThemeSize("scrollBar");
  // Each arg() replaces every occurrence of the lowest-numbered marker left, so the calls must
  // stay in the order %1 to %8. The handle's radius, %3, is half of what the 2-pixel margins leave
  // of the bar: (12 - 4) / 2 = 4.
  return QStringLiteral(
             "QScrollBar:vertical { width: %1px; background: transparent; margin: 0; }\n"
             "QScrollBar:horizontal { height: %1px; background: transparent; margin: 0; }\n"
             "QScrollBar::handle { background: %2; border-radius: %3px; margin: 2px; }\n"
             "QScrollBar::handle:vertical { min-height: 24px; }\n"
             "QScrollBar::handle:horizontal { min-width: 24px; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n"
             "QFrame[frameShape=\"4\"] { border: none; background: %4; max-height: 1px; }\n"
             "QFrame[frameShape=\"5\"] { border: none; background: %4; max-width: 1px; }\n"
             "QPushButton[importance=\"success\"] { background: %5; color: %6;"
             " border: none; border-radius: 3px; padding: 4px %7px; }\n"
             "QPushButton[importance=\"high\"] { background: %8; color: %6;"
             " border: none; border-radius: 3px; padding: 4px %7px; }\n")
      .arg(bar)
      .arg(rgba("scrollBar"))
      .arg((bar - 4) / 2)
      .arg(rgba("separator"))
      .arg(rgba("success"))
      .arg(rgba("foregroundOnPrimary"))
      .arg(ThemeSize("padding"))
      .arg(rgba("primary"));
}

}  // namespace velto::ui
