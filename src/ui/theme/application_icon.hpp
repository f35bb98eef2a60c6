#pragma once
// The icon of every window and of the tray: the small pictures made for those sizes, so the
// window system gets a few kilobytes instead of a 512-pixel picture scaled down per window.
#include <QIcon>
#include <QString>

namespace velto::ui {

// The assets' "icons/Icon-<size>.png" pictures found through ResolveAsset; `fallback` (a file
// or resource path) when none is there.
QIcon ApplicationIcon(const QString& fallback);

}  // namespace velto::ui
