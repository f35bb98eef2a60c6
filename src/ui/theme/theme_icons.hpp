#pragma once
// Icons by the names the application uses ("confirm", "cancel", "contentAdd", "mailSend",
// "file", "viewRefresh", "visibility", "search", "settings", "info", "home", "account",
// "volumeUp", "mediaPlay", "mediaVideo", "question").
#include <QIcon>
#include <QString>

namespace velto::ui {

// The desktop's icon theme first, then the style's standard icon or a drawn glyph. Null for a
// name the application does not use.
QIcon ThemeIcon(const QString& name);

}  // namespace velto::ui
