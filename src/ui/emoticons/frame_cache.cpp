#include "ui/emoticons/frame_cache.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace velto::ui {

namespace {

// Drops the entries nobody holds any more.
template <typename Map>
void pruneExpired(Map& cache) {
  for (auto it = cache.begin(); it != cache.end();) {
    it = it->second.expired() ? cache.erase(it) : std::next(it);
  }
}

}  // namespace

std::shared_ptr<const EmoticonFrameList> EmoticonFramesFor(const AeroSlicer& sheet,
                                                           const QString& shortcut,
                                                           const AnimatedEmoticon& where) {
  // Keyed by the sheet's identity, so a second sheet never serves the first one's frames. The
  // cache holds no frames itself: they live while an emoticon on screen shows them.
  using Key = std::pair<quint64, QString>;
  static std::mutex mu;
  static std::map<Key, std::weak_ptr<const EmoticonFrameList>> cache;

  const Key key{sheet.Identity(), shortcut};
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    if (auto alive = it->second.lock()) return alive;
  }

  auto frames = std::make_shared<EmoticonFrameList>();
  frames->reserve(size_t(std::max(where.frames, 0)));
  // One cut for the whole column of frames, then a cheap split: the sheet is decoded once.
  const QImage column =
      sheet.Cut(where.x, where.y, kEmoticonCell, kEmoticonCell * std::max(where.frames, 0));
  const QRect onSheet(QPoint(0, 0), sheet.Size());
  const QPoint columnOrigin(std::max(where.x, 0), std::max(where.y, 0));
  for (int f = 0; f < where.frames; ++f) {
    // A frame partly off the sheet is cut short, one wholly off it is null, as a cut of its own
    // would be.
    const QRect frame =
        QRect(where.x, where.y + kEmoticonCell * f, kEmoticonCell, kEmoticonCell) & onSheet;
    QImage cell = column.isNull() || frame.isEmpty() ? QImage()
                                                     : column.copy(frame.translated(-columnOrigin));
    // Premultiplied is the format the raster painter blends fastest.
    if (!cell.isNull()) cell = cell.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    frames->push_back(std::move(cell));
  }
  pruneExpired(cache);
  cache[key] = frames;
  return frames;
}

std::shared_ptr<const EmoticonFrameList> ScaledEmoticonFrames(
    const std::shared_ptr<const EmoticonFrameList>& frames, QSize pixelSize,
    qreal devicePixelRatio) {
  if (!frames || pixelSize.isEmpty()) return frames;
  const bool sameSize = std::all_of(frames->begin(), frames->end(), [&](const QImage& f) {
    return f.isNull() || f.size() == pixelSize;
  });
  if (sameSize && devicePixelRatio == 1.0) return frames;

  // One scaled copy per list and size, shared by every emoticon drawn at that size and gone
  // with the last of them. The source is kept beside it, so a list freed and another made at
  // the same address never finds the old copy.
  struct Entry {
    std::weak_ptr<const EmoticonFrameList> source;
    std::weak_ptr<const EmoticonFrameList> scaled;
    bool expired() const { return source.expired() || scaled.expired(); }
  };
  using Key = std::tuple<const EmoticonFrameList*, int, int, int>;
  static std::mutex mu;
  static std::map<Key, Entry> cache;

  const Key key{frames.get(), pixelSize.width(), pixelSize.height(),
                int(std::lround(devicePixelRatio * 100))};
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end() && it->second.source.lock() == frames) {
    if (auto alive = it->second.scaled.lock()) return alive;
  }

  auto scaled = std::make_shared<EmoticonFrameList>();
  scaled->reserve(frames->size());
  for (const QImage& f : *frames) {
    QImage s = f.isNull() ? QImage()
                          : f.scaled(pixelSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!s.isNull()) s.setDevicePixelRatio(devicePixelRatio);
    scaled->push_back(std::move(s));
  }
  pruneExpired(cache);
  cache[key] = Entry{frames, scaled};
  return scaled;
}

}  // namespace velto::ui
