#pragma once
// The sprite sheet, and the named PNG slices cut out of it. A sheet read from a file is decoded
// only while cuts need it: the first cut decodes it, and it is let go again once no cut has
// needed it for a while, so a program that shows a few icons does not keep megabytes of pixels.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QTimer;

namespace velto::ui {

// An in-memory image resource: a name and the bytes of a PNG file.
struct SliceResource {
  QString name;
  QByteArray png;
};

class AeroSlicer {
 public:
  // How long a decoded file stays in memory after the last cut that needed it.
  static constexpr std::chrono::milliseconds kDefaultIdleRelease{2000};

  // A sheet already in memory, kept for the slicer's life.
  explicit AeroSlicer(QImage sheet);
  // A sheet in a PNG file of the given size, decoded on demand (see above). Without an event
  // loop to time the release, the decoded sheet stays.
  AeroSlicer(QString path, QSize size, std::chrono::milliseconds idleRelease = kDefaultIdleRelease);
  ~AeroSlicer();
  AeroSlicer(const AeroSlicer&) = delete;
  AeroSlicer& operator=(const AeroSlicer&) = delete;

  // The sub-image from (x, y) to (x + w, y + h); negative sizes flip the corner, the result is
  // clipped to the sheet and null when nothing of it lies on the sheet (or the file no longer
  // decodes).
  QImage Cut(int x, int y, int w, int h) const;

  // Cut, encoded as PNG under the given name. Crops and encodes on every call.
  std::optional<SliceResource> Slice(const QString& name, int x, int y, int w, int h) const;

  QSize Size() const { return size_; }
  // Distinct for every slicer of the process and fixed for its life: a key for caches of cuts.
  quint64 Identity() const { return identity_; }
  // Whether the pixels are in memory now (always for an in-memory sheet).
  bool IsDecoded() const;

 private:
  void keepAliveLocked() const;
  void release() const;

  const QString path_;  // empty for an in-memory sheet
  const QSize size_;
  const quint64 identity_;
  mutable std::mutex mu_;
  mutable QImage sheet_;
  mutable bool decodeFailed_ = false;
  QTimer* releaseTimer_ = nullptr;  // lives in the application's thread; null without one
};

// Null means "no sheet"; every user copes with that.
using SlicerPtr = std::shared_ptr<const AeroSlicer>;

struct SlicerOrError {
  SlicerPtr slicer;
  QString error;  // set when slicer is null
};

// A slicer over the PNG at ResolveAsset(path). Only the file's header is read now; a file that
// is missing or is no image is an error here, one that fails to decode later gives null cuts.
SlicerOrError NewAeroSlicer(const std::string& path);

}  // namespace velto::ui
