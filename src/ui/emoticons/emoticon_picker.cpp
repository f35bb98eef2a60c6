/*
 * Builds the grid of emoticon buttons and, on request, a popup around it. Each picker shortcut
 * goes through NewAnimatedEmoji, is wrapped in a button that reports the shortcut, and takes the
 * next free cell. The widgets form one tree, so deleting the scroll area or the popup frees them
 * all.
 */
#include "ui/emoticons/emoticon_picker.hpp"

#include <QGridLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/emoticons/emoticon_button.hpp"
#include "ui/emoticons/emoticon_tables.hpp"

namespace velto::ui {

QWidget* NewEmoticonPicker(const EmoticonPickerProps& props, QWidget* parent) {
  auto* grid = new QWidget;
  auto* layout = new QGridLayout(grid);
  int placed = 0;
  for (const QString& shortcut : PickerShortcuts()) {
    AnimatedEmoji* emoji = NewAnimatedEmoji(shortcut, props.Slicer);
    if (!emoji) continue;  // no frames on the sheet, or no sheet at all
    // Each button keeps its own copy of the callback, because props is a reference that may be
    // gone by the time of a click.
    auto onSelected = props.OnSelected;
    auto* button = NewEmoticonButton(emoji, [onSelected, shortcut] {
      if (onSelected) onSelected(shortcut);
    });
    // Only buttons that were made are counted, so skipped shortcuts leave no holes: the seventh
    // button, with placed at 6, lands in row 1, column 1.
    layout->addWidget(button, placed / kEmoticonPickerColumns, placed % kEmoticonPickerColumns);
    ++placed;
  }
  // Keep the buttons packed at the top-left however large the popup is.
  layout->setRowStretch(layout->rowCount(), 1);
  layout->setColumnStretch(kEmoticonPickerColumns, 1);

  auto* scroll = new QScrollArea(parent);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  // The grid was made without a parent; the scroll area takes ownership of it here.
  scroll->setWidget(grid);
  return scroll;
}

QWidget* ShowEmoticonPopup(QWidget* canvas, const SlicerPtr& slicer,
                           std::function<void(const QString&)> onSelected, int x, int y) {
  auto* popup = new QWidget(canvas, Qt::Popup | Qt::FramelessWindowHint);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(popup);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(NewEmoticonPicker({slicer, std::move(onSelected)}));
  popup->resize(240, 300);
  // A popup is a top-level window and is moved in screen coordinates, so a point on the canvas is
  // converted first. Without a canvas, x and y are taken as screen coordinates.
  popup->move(canvas ? canvas->mapToGlobal(QPoint(x, y)) : QPoint(x, y));
  popup->show();
  return popup;
}

}  // namespace velto::ui
