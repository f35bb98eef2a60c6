#pragma once
// Emoticon frames, cut from the sheet once and shared by every AnimatedEmoji that shows them.
#include <QImage>
#include <QString>
#include <memory>
#include <vector>

#include "ui/emoticons/emoticon_tables.hpp"
#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

// One image per frame; a null image stands for a cell that lies off the sheet.
using EmoticonFrameList = std::vector<QImage>;

// Cuts the frames on the first request for this sheet and shortcut and returns the same list
// while anyone still holds it; the cache itself keeps none alive. Thread-safe.
std::shared_ptr<const EmoticonFrameList> EmoticonFramesFor(const AeroSlicer& sheet,
                                                           const QString& shortcut,
                                                           const AnimatedEmoticon& where);

// The frames scaled once to the pixel size an emoticon is drawn at (smooth scaling costs several
// times a plain copy, so it is not repeated on every paint). Shared by every emoticon of that size
// and freed with the last of them. Thread-safe.
std::shared_ptr<const EmoticonFrameList> ScaledEmoticonFrames(
    const std::shared_ptr<const EmoticonFrameList>& frames, QSize pixelSize,
    qreal devicePixelRatio);

}  // namespace velto::ui
