/*
 * Maps a presence text to the badge's base colour and derives a lighter shade from such a colour.
 * Matching is exact and case-sensitive, so "online" falls through to the last return.
 */
#include "ui/avatars/badge_colours.hpp"

#include <algorithm>

namespace velto::ui {

QColor BadgeBaseColour(const QString& presence) {
  if (presence == QLatin1String("Online")) return {125, 190, 0, 255};
  if (presence == QLatin1String("Away")) return {255, 200, 0, 255};
  if (presence == QLatin1String("DND") || presence == QLatin1String("Do Not Disturb")) {
    return {230, 0, 0, 255};
  }
  if (presence == QLatin1String("Invisible")) return {180, 180, 180, 255};
  return {120, 120, 120, 255};
}

QColor Brighten(const QColor& colour) {
  // The Away colour 255, 200, 0 becomes 255, 255, 60.
  auto up = [](int v) { return std::min(v + 60, 255); };
  return {up(colour.red()), up(colour.green()), up(colour.blue()), 255};
}

}  // namespace velto::ui
