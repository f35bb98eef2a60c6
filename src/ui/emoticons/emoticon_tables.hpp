#pragma once
// The recognised shortcuts, the emoticons drawn on the sprite sheet, and the picker's list.
#include <QString>
#include <optional>
#include <vector>

namespace velto::ui {

struct EmoticonFile {
  QString shortcut;
  QString file;
};

// Where an emoticon's frames lie on the sheet: frame f is the 40 x 40 cell at (x, y + 40 f).
struct AnimatedEmoticon {
  int x;
  int y;
  int frames;
};

inline constexpr int kEmoticonCell = 40;

// Every shortcut recognised in message bodies, with its image file name, in table order.
const std::vector<EmoticonFile>& EmoticonFiles();

// The sheet position of a shortcut that has frames, or none.
std::optional<AnimatedEmoticon> FindAnimatedEmoticon(const QString& shortcut);

// The emoticon picker's shortcuts, in display order.
const std::vector<QString>& PickerShortcuts();

}  // namespace velto::ui
