#include "ui/emoticons/frame_cache.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace velto::ui {

std::shared_ptr<const EmoticonFrameList> EmoticonFramesFor(const AeroSlicer& sheet,
                                                           const QString& shortcut,
                                                           const AnimatedEmoticon& where) {
  // Keyed by the sheet's image identity, so a second sheet never serves the first one's frames.
  using Key = std::pair<qint64, QString>;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<const EmoticonFrameList>> cache;

  const Key key{sheet.MasterSheet.cacheKey(), shortcut};
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  auto frames = std::make_shared<EmoticonFrameList>();
  frames->reserve(size_t(std::max(where.frames, 0)));
  for (int f = 0; f < where.frames; ++f) {
    QImage cell = sheet.Cut(where.x, where.y + kEmoticonCell * f, kEmoticonCell, kEmoticonCell);
    // Premultiplied is the format the raster painter blends fastest.
    if (!cell.isNull()) cell = cell.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    frames->push_back(std::move(cell));
  }
  cache.emplace(key, frames);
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

  using Key = std::tuple<const EmoticonFrameList*, int, int, int>;
  constexpr qint64 kBudgetBytes = 16 << 20;
  static std::mutex mu;
  static std::map<Key, std::shared_ptr<const EmoticonFrameList>> cache;
  static std::deque<Key> order;  // oldest first
  static qint64 bytes = 0;
  auto sizeOf = [](const EmoticonFrameList& list) {
    qint64 n = 0;
    for (const QImage& f : list) n += f.sizeInBytes();
    return n;
  };

  const Key key{frames.get(), pixelSize.width(), pixelSize.height(),
                int(std::lround(devicePixelRatio * 100))};
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;

  auto scaled = std::make_shared<EmoticonFrameList>();
  scaled->reserve(frames->size());
  for (const QImage& f : *frames) {
    QImage s = f.isNull() ? QImage()
                          : f.scaled(pixelSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (!s.isNull()) s.setDevicePixelRatio(devicePixelRatio);
    scaled->push_back(std::move(s));
  }
  bytes += sizeOf(*scaled);
  cache.emplace(key, scaled);
  order.push_back(key);
  while (bytes > kBudgetBytes && order.size() > 1) {
    auto old = cache.find(order.front());
    bytes -= sizeOf(*old->second);
    cache.erase(old);
    order.pop_front();
  }
  return scaled;
}

}  // namespace velto::ui
