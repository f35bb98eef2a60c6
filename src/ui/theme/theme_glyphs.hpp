#pragma once
// Simple drawn icons for names the style has no standard icon for.
#include <QIcon>

namespace velto::ui {

enum class Glyph { None, Plus, Magnifier, Gear, Person, Eye, Camera };

QIcon DrawGlyph(Glyph glyph);

}  // namespace velto::ui
