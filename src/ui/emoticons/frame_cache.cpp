#include "ui/emoticons/frame_cache.hpp"

#include <map>
#include <mutex>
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

}  // namespace velto::ui
