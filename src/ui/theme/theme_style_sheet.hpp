#pragma once
// The few looks a palette and pixel metrics cannot give: the translucent scroll bar, the
// separator colour, and buttons of success importance.
#include <QString>

namespace velto::ui {

// A QPushButton with the property importance = "success" (or "high" for the accent colour)
// takes that colour as its face.
QString VeltoStyleSheet();

}  // namespace velto::ui
