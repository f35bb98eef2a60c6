/*
 * Maps a presence text to the left edge of its cell in the sheet's top row, then has the slicer
 * cut that cell out as a PNG.
 */
#include "ui/sprites/status_icon.hpp"

namespace velto::ui {

int StatusIconX(const QString& presence) {
  if (presence == QLatin1String("Online")) return 0;
  if (presence == QLatin1String("Away")) return 14;
  if (presence == QLatin1String("DND") || presence == QLatin1String("Do Not Disturb")) return 28;
  // The cells start 14 pixels apart.
  return 42;
}

std::optional<SliceResource> GetStatusIcon(const SlicerPtr& slicer, const QString& presence) {
  if (!slicer) return std::nullopt;
  return slicer->Slice(QStringLiteral("status_") + presence + QStringLiteral(".png"),
                       StatusIconX(presence), 0, 12, 12);
}

}  // namespace velto::ui
