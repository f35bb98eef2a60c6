#include "ui/sprites/aero_slicer.hpp"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QRect>
#include <algorithm>

#include "common/resolve_asset.hpp"

namespace velto::ui {

QImage AeroSlicer::Cut(int x, int y, int w, int h) const {
  // QImage::copy pads out-of-sheet areas instead of clipping, so clip first.
  const int left = std::min(x, x + w);
  const int top = std::min(y, y + h);
  const QRect wanted(left, top, std::abs(w), std::abs(h));
  const QRect clipped = wanted.intersected(MasterSheet.rect());
  if (clipped.isEmpty()) return {};
  return MasterSheet.copy(clipped);
}

std::optional<SliceResource> AeroSlicer::Slice(const QString& name, int x, int y, int w,
                                               int h) const {
  const QImage cell = Cut(x, y, w, h);
  if (cell.isNull()) return std::nullopt;
  SliceResource res{name, {}};
  QBuffer buffer(&res.png);
  buffer.open(QIODevice::WriteOnly);
  if (!cell.save(&buffer, "PNG")) return std::nullopt;
  return res;
}

SlicerOrError NewAeroSlicer(const std::string& path) {
  const QString resolved = QString::fromStdString(ResolveAsset(path));
  QFile file(resolved);
  if (!file.open(QIODevice::ReadOnly)) {
    return {nullptr, QStringLiteral("open %1: %2").arg(resolved, file.errorString())};
  }
  QImageReader reader(&file);
  QImage sheet = reader.read();
  if (sheet.isNull()) {
    return {nullptr, QStringLiteral("decode %1: %2").arg(resolved, reader.errorString())};
  }
  return {std::make_shared<AeroSlicer>(std::move(sheet)), {}};
}

}  // namespace velto::ui
