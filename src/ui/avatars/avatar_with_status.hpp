#pragma once
// The circular user picture with a presence badge in its bottom-right corner.
#include <QString>
#include <QWidget>

namespace velto::ui {

// Inset of the picture from the circle's bounding square.
inline constexpr int kAvatarPicturePadding = 4;

// A widget of exactly size x size. An empty path shows a grey placeholder; a path that names no
// readable image shows the bare white circle.
QWidget* NewAvatarWithStatus(const QString& presence, const QString& picturePath, int size,
                             QWidget* parent = nullptr);

}  // namespace velto::ui
