/*
 * Adjusts the Fusion style to the theme: sizes, palette, separator lines, filled buttons and a
 * scroll bar without arrows. Buttons are recognised by their "importance" property, and both
 * measuring and painting ask filledFace, so the two agree on which buttons are special. The scroll
 * bar's geometry is worked out in subControlRect, and drawComplexControl paints the handle from
 * that result. Whatever is not handled here goes to the base style. Colours come from the light
 * variant throughout.
 */
#include "ui/theme/velto_style.hpp"

#include <QFrame>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <optional>

#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_palette.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

constexpr int kScrollHandleMargin = 2;
constexpr int kScrollHandleMinLength = 24;
constexpr int kButtonRadius = 3;
constexpr int kButtonVerticalPadding = 4;

QColor color(const char* name) {
  return ThemeColor(QString::fromLatin1(name), ThemeVariant::Light);
}

// The face of a button whose importance the theme fills, if it is one.
std::optional<QColor> filledFace(const QWidget* widget) {
  // The cast also gives null for a null widget, so callers may pass on whatever widget pointer the
  // style was given.
  if (qobject_cast<const QPushButton*>(widget) == nullptr) return std::nullopt;
  const QString importance = widget->property("importance").toString();
  if (importance == QLatin1String("success")) return color("success");
  if (importance == QLatin1String("high")) return color("primary");
  return std::nullopt;
}

bool isLine(QFrame::Shape shape) {
  return shape == QFrame::HLine || shape == QFrame::VLine;
}

}  // namespace

// The proxy takes ownership of the Fusion style created here.
VeltoStyle::VeltoStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

int VeltoStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                            const QWidget* widget) const {
  switch (metric) {
    case PM_ScrollBarExtent:
      return ThemeSize("scrollBar");
    case PM_ScrollBarSliderMin:
      return kScrollHandleMinLength;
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

// The frame's shape is looked at only while polishing; a frame turned into a line later does not
// get its one-pixel limit from here.
void VeltoStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (auto* frame = qobject_cast<QFrame*>(widget); frame && isLine(frame->frameShape())) {
    if (frame->frameShape() == QFrame::HLine)
      frame->setMaximumHeight(1);
    else
      frame->setMaximumWidth(1);
  }
}

void VeltoStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  switch (element) {
    case CE_ShapedFrame:
      if (const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
          frame && isLine(frame->frameShape)) {
        // The whole rectangle is filled, so the line is as thick as the frame; the limit set in
        // polish keeps that to one pixel.
        painter->fillRect(frame->rect, color("separator"));
        return;
      }
      break;
    case CE_PushButtonBevel:
      if (const auto face = filledFace(widget)) {
        QColor fill = *face;
        // A pressed or checked button gets a darker face: 115 divides the colour's brightness by
        // 1.15.
        if (option->state & (State_Sunken | State_On)) fill = fill.darker(115);
        // Disabled buttons keep their colour at half the opacity.
        if (!(option->state & State_Enabled)) fill.setAlphaF(fill.alphaF() / 2);
        // The painter belongs to the caller, so its pen, brush and render hints are put back
        // afterwards.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(option->rect, kButtonRadius, kButtonRadius);
        painter->restore();
        return;
      }
      break;
    case CE_PushButtonLabel:
      if (filledFace(widget)) {
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
          // The option is const, so the text colour is changed in a copy and the base style still
          // lays out and draws the text and icon. Setting ButtonText without a group covers the
          // disabled group as well.
          QStyleOptionButton label = *button;
          QColor text = color("foregroundOnPrimary");
          if (!(option->state & State_Enabled)) text.setAlphaF(0.7);
          label.palette.setColor(QPalette::ButtonText, text);
          QProxyStyle::drawControl(element, &label, painter, widget);
          return;
        }
      }
      break;
    default:
      break;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void VeltoStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
  if (control != CC_ScrollBar) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  // Only the handle is painted; groove, pages and arrows leave the background as it is. When the
  // handle is not among the requested parts there is nothing to draw.
  if (!(option->subControls & SC_ScrollBarSlider)) return;
  const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget)
                           .adjusted(kScrollHandleMargin, kScrollHandleMargin, -kScrollHandleMargin,
                                     -kScrollHandleMargin);
  // A bar too small for the margins on both sides leaves nothing to paint.
  if (handle.isEmpty()) return;
  // Half the painted thickness makes the ends round: (12 - 2 * 2) / 2 = 4.
  const int radius = std::max(0, (ThemeSize("scrollBar") - 2 * kScrollHandleMargin) / 2);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(Qt::NoPen);
  painter->setBrush(color("scrollBar"));
  painter->drawRoundedRect(handle, radius, radius);
  painter->restore();
}

// Splits the bar into the page before the handle, the handle and the page after it. With a length
// of 200, values 0 to 300 and a page step of 100, the handle is 200 * 100 / 400 = 50 long. At
// position 150 it starts halfway along the free 150, at 75, and the page after it runs from 125 to
// 200.
QRect VeltoStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                 SubControl sub, const QWidget* widget) const {
  const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
  if (control != CC_ScrollBar || bar == nullptr)
    return QProxyStyle::subControlRect(control, option, sub, widget);
  // No arrows: the groove is the whole bar and the handle's length shows the visible share.
  const QRect r = bar->rect;
  const bool horizontal = bar->orientation == Qt::Horizontal;
  const int length = horizontal ? r.width() : r.height();
  // Computed in 64 bits because the difference of two ints, and the product below, can exceed an
  // int.
  const qint64 range = qint64(bar->maximum) - bar->minimum;
  // With nothing to scroll, or no page step, the handle fills the bar.
  int handle = length;
  if (range > 0 && bar->pageStep > 0)
    handle = int(qint64(length) * bar->pageStep / (range + bar->pageStep));
  // The lower bound is capped at the length because std::clamp needs its bounds in order: a bar 10
  // long gets a handle of 10, not 24.
  handle = std::clamp(handle, std::min(length, kScrollHandleMinLength), std::max(length, 0));
  const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                            length - handle, bar->upsideDown);
  auto span = [&](int from, int size) {
    return horizontal ? QRect(r.x() + from, r.y(), size, r.height())
                      : QRect(r.x(), r.y() + from, r.width(), size);
  };
  QRect result;
  switch (sub) {
    case SC_ScrollBarGroove:
      result = r;
      break;
    case SC_ScrollBarSlider:
      result = span(start, handle);
      break;
    case SC_ScrollBarSubPage:
      result = span(0, start);
      break;
    case SC_ScrollBarAddPage:
      result = span(start + handle, length - start - handle);
      break;
    default:  // the arrows and the first/last buttons
      return {};
  }
  // Mirrors the part within the bar for right-to-left layouts. Parts of a vertical bar span its
  // full width, so they stay where they are.
  return visualRect(bar->direction, r, result);
}

QSize VeltoStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                   const QSize& contents, const QWidget* widget) const {
  // The painted face has no border, so only padding is added: contents of 60 x 16 become 76 x 24.
  if (type == CT_PushButton && filledFace(widget))
    return contents + QSize(2 * ThemeSize("padding"), 2 * kButtonVerticalPadding);
  return QProxyStyle::sizeFromContents(type, option, contents, widget);
}

}  // namespace velto::ui
