#pragma once
// A small sprite sheet drawn in memory, with a colour per 40 x 40 cell that tells which cell a
// slice came from.
#include <QColor>
#include <QImage>
#include <QPainter>

namespace velto::ui::test {

// Every cell of the emoticon grid has its own colour, derived from its column and row.
inline QColor CellColour(int x, int y) {
  return QColor((x / 40) * 10 + 5, (y / 40) * 7 + 3, 99);
}

// The four presence icons, in sheet order (Online, Away, Do Not Disturb, other).
inline QColor StatusColour(int index) {
  static const QColor colours[] = {{0, 255, 0}, {255, 255, 0}, {255, 0, 0}, {128, 128, 128}};
  return colours[index];
}

// Big enough for every emoticon column and 32 frames; smaller sizes cut frames off.
inline QImage SyntheticSheet(int width = 920, int height = 1320) {
  QImage sheet(width, height, QImage::Format_ARGB32);
  sheet.fill(Qt::transparent);
  QPainter p(&sheet);
  for (int x = 0; x < width; x += 40) {
    for (int y = 0; y < height; y += 40) p.fillRect(x, y, 40, 40, CellColour(x, y));
  }
  for (int i = 0; i < 4; ++i) p.fillRect(14 * i, 0, 12, 12, StatusColour(i));
  return sheet;
}

}  // namespace velto::ui::test
