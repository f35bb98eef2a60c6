#pragma once
// The decoded sprite sheet, and the named PNG slices cut out of it.
#include <QByteArray>
#include <QImage>
#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace velto::ui {

// An in-memory image resource: a name and the bytes of a PNG file.
struct SliceResource {
  QString name;
  QByteArray png;
};

class AeroSlicer {
 public:
  explicit AeroSlicer(QImage sheet) : MasterSheet(std::move(sheet)) {}

  // The sub-image from (x, y) to (x + w, y + h); negative sizes flip the corner, the result is
  // clipped to the sheet and null when nothing of it lies on the sheet.
  QImage Cut(int x, int y, int w, int h) const;

  // Cut, encoded as PNG under the given name. Crops and encodes on every call.
  std::optional<SliceResource> Slice(const QString& name, int x, int y, int w, int h) const;

  QImage MasterSheet;
};

// Null means "no sheet"; every user copes with that.
using SlicerPtr = std::shared_ptr<const AeroSlicer>;

struct SlicerOrError {
  SlicerPtr slicer;
  QString error;  // set when slicer is null
};

// Loads the sheet at ResolveAsset(path).
SlicerOrError NewAeroSlicer(const std::string& path);

}  // namespace velto::ui
