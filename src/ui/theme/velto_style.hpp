#pragma once
// The theme's sizes as pixel metrics, on top of the Fusion style.
#include <QProxyStyle>

namespace velto::ui {

// PM_ScrollBarExtent <- "scrollBar"; layout margins and spacings <- "padding";
// PM_ButtonIconSize, PM_SmallIconSize <- "iconInline"; PM_DefaultFrameWidth <- "inputBorder".
class VeltoStyle : public QProxyStyle {
 public:
  VeltoStyle();
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  QPalette standardPalette() const override;
};

}  // namespace velto::ui
