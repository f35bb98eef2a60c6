/*
 * Fills a QPalette from the named theme colours of one variant. Roles are first set for all colour
 * groups, then the disabled group gets its own values for a few of them.
 */
#include "ui/theme/theme_palette.hpp"

namespace velto::ui {

QPalette VeltoPalette(ThemeVariant variant) {
  auto c = [variant](const char* name) { return ThemeColor(QString::fromLatin1(name), variant); };
  QPalette p;
  p.setColor(QPalette::Window, c("background"));
  p.setColor(QPalette::Base, c("inputBackground"));
  p.setColor(QPalette::AlternateBase, c("menuBackground"));
  p.setColor(QPalette::Button, c("button"));
  p.setColor(QPalette::Highlight, c("primary"));
  p.setColor(QPalette::HighlightedText, c("foregroundOnPrimary"));
  p.setColor(QPalette::BrightText, c("foregroundOnPrimary"));
  for (auto role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText})
    p.setColor(role, c("foreground"));
  p.setColor(QPalette::PlaceholderText, c("placeholder"));
  p.setColor(QPalette::Link, c("hyperlink"));
  p.setColor(QPalette::LinkVisited, c("hyperlink"));
  p.setColor(QPalette::ToolTipBase, c("overlayBackground"));
  p.setColor(QPalette::Light, c("inputBackground"));
  p.setColor(QPalette::Midlight, c("button"));
  p.setColor(QPalette::Mid, c("separator"));
  p.setColor(QPalette::Dark, c("inputBorder"));
  p.setColor(QPalette::Shadow, c("shadow"));
  // This must come after the calls above: setColor without a group writes the active, inactive and
  // disabled groups, and would overwrite these. ToolTipText is left out and keeps the normal
  // foreground when disabled.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, c("disabled"));
  p.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
  return p;
}

}  // namespace velto::ui
