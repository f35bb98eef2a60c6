#include "ui/theme/velto_style.hpp"

#include <QStyleFactory>

#include "ui/theme/theme_palette.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

VeltoStyle::VeltoStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int VeltoStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                            const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent:
      return ThemeSize("scrollBar");
    case PM_LayoutLeftMargin:
    case PM_LayoutTopMargin:
    case PM_LayoutRightMargin:
    case PM_LayoutBottomMargin:
    case PM_LayoutHorizontalSpacing:
    case PM_LayoutVerticalSpacing:
      return ThemeSize("padding");
    case PM_ButtonIconSize:
    case PM_SmallIconSize:
      return ThemeSize("iconInline");
    case PM_DefaultFrameWidth:
      return ThemeSize("inputBorder");
    default:
      return QProxyStyle::pixelMetric(metric, option, widget);
  }
}

QPalette VeltoStyle::standardPalette() const {
  return VeltoPalette(ThemeVariant::Light);
}

}  // namespace velto::ui
