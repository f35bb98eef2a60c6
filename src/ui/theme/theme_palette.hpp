#pragma once
// The theme's colours as a palette.
#include <QPalette>

#include "ui/theme/theme_colors.hpp"

namespace velto::ui {

// Role by role:
//   Window                      <- "background"        Base          <- "inputBackground"
//   Button                      <- "button"            Highlight     <- "primary" (accent)
//   HighlightedText, BrightText <- "foregroundOnPrimary"
//   WindowText, Text, ButtonText, ToolTipText <- "foreground"
//   PlaceholderText <- "placeholder"  Link, LinkVisited <- "hyperlink"
//   AlternateBase <- "menuBackground" ToolTipBase <- "overlayBackground"
//   Mid <- "separator"  Dark <- "inputBorder"  Light, Midlight <- "inputBackground", "button"
//   Shadow <- "shadow"; disabled texts <- "disabled", disabled Button <- "disabledButton".
// "success", "scrollBar" and "separator" lines have no role; the style sheet uses them.
QPalette VeltoPalette(ThemeVariant variant);

}  // namespace velto::ui
