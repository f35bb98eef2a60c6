#pragma once
// The 12 x 12 presence icons in the top row of the sprite sheet.
#include <QString>
#include <optional>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

// Left edge of the presence text's icon cell; every unknown text shares the last cell.
int StatusIconX(const QString& presence);

// "status_" + presence + ".png"; none without a sheet or when the cell is off the sheet.
std::optional<SliceResource> GetStatusIcon(const SlicerPtr& slicer, const QString& presence);

}  // namespace velto::ui
