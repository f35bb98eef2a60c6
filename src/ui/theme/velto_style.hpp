#pragma once
// The theme's sizes as pixel metrics, and the few looks a palette cannot give, on top of the
// Fusion style. Drawn by the style rather than an application style sheet: a style sheet wraps
// every widget of the process in rule caches (over a MiB for the main window) and slows the
// first window.
#include <QProxyStyle>

namespace velto::ui {

// PM_ScrollBarExtent <- "scrollBar"; layout margins and spacings <- "padding";
// PM_ButtonIconSize, PM_SmallIconSize <- "iconInline"; PM_DefaultFrameWidth <- "inputBorder".
// Scroll bars: a translucent rounded handle ("scrollBar" colour) on no background, no arrows.
// QFrame HLine / VLine: a 1 px line in the "separator" colour.
// A QPushButton with the property importance = "success" (or "high" for the accent colour)
// takes that colour as its face, with "foregroundOnPrimary" text.
class VeltoStyle : public QProxyStyle {
 public:
  VeltoStyle();
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  QPalette standardPalette() const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget = nullptr) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget = nullptr) const override;
};

}  // namespace velto::ui
