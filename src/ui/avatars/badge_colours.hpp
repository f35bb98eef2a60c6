#pragma once
// Presence badge colours of the avatar.
#include <QColor>
#include <QString>

namespace velto::ui {

// Unknown texts ("Offline", "Busy", empty) are dark grey; "Invisible" is a lighter grey.
QColor BadgeBaseColour(const QString& presence);

// R, G and B raised by 60, capped at 255; alpha 255.
QColor Brighten(const QColor& colour);

}  // namespace velto::ui
