/*
 * Collects whichever of the five per-size PNG files exist into one multi-size icon, and turns to
 * the caller's fallback only when that leaves the icon null.
 */
#include "ui/theme/application_icon.hpp"

#include <QFileInfo>
#include <QSize>
#include <string>

#include "common/resolve_asset.hpp"

namespace velto::ui {

QIcon ApplicationIcon(const QString& fallback) {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) {
    const std::string path =
        velto::ResolveAsset("assets/icons/Icon-" + std::to_string(size) + ".png");
    if (QFileInfo::exists(QString::fromStdString(path)))
      icon.addFile(QString::fromStdString(path), QSize(size, size));
  }
  if (icon.isNull()) icon = QIcon(fallback);
  return icon;
}

}  // namespace velto::ui
