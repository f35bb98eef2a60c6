#pragma once
// The grid of emoticons the composer's emoticon button offers, and the popup that holds it.
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

struct EmoticonPickerProps {
  SlicerPtr Slicer;                                // none: the picker is empty
  std::function<void(const QString&)> OnSelected;  // the chosen shortcut
};

inline constexpr int kEmoticonPickerColumns = 5;

// A scroll area holding one EmoticonButton per picker shortcut that has frames, five per row.
QWidget* NewEmoticonPicker(const EmoticonPickerProps& props, QWidget* parent = nullptr);

// Shows a 240 x 300 picker popup with its top-left corner at (x, y) of canvas. Choosing keeps it
// open; a click outside closes and deletes it. Returns the popup.
QWidget* ShowEmoticonPopup(QWidget* canvas, const SlicerPtr& slicer,
                           std::function<void(const QString&)> onSelected, int x, int y);

}  // namespace velto::ui
