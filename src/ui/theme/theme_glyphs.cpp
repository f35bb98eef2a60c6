/*
 * Draws simple line icons with QPainter, for use where no ready-made icon is found. DrawGlyph
 * paints the same shape at five pixel sizes and puts them all into one icon, scaling the painter
 * so that the shapes in draw need only one set of coordinates.
 */
#include "ui/theme/theme_glyphs.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>

#include "ui/theme/theme_colors.hpp"

namespace velto::ui {

namespace {

void draw(QPainter& p, Glyph glyph) {
  // Drawn on a 24-unit grid.
  switch (glyph) {
    case Glyph::None:
      break;
    case Glyph::Plus:
      p.drawLine(QPointF(12, 5), QPointF(12, 19));
      p.drawLine(QPointF(5, 12), QPointF(19, 12));
      break;
    case Glyph::Magnifier:
      p.drawEllipse(QPointF(10, 10), 5.5, 5.5);
      p.drawLine(QPointF(14, 14), QPointF(20, 20));
      break;
    case Glyph::Gear: {
      // Eight teeth, 45 degrees apart, reach from the rim at radius 6 out to radius 9.
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        p.drawLine(QPointF(12 + 6 * std::cos(a), 12 + 6 * std::sin(a)),
                   QPointF(12 + 9 * std::cos(a), 12 + 9 * std::sin(a)));
      }
      p.drawEllipse(QPointF(12, 12), 6, 6);
      p.drawEllipse(QPointF(12, 12), 2.5, 2.5);
      break;
    }
    case Glyph::Person: {
      p.drawEllipse(QPointF(12, 8), 4, 4);
      QPainterPath body;
      body.moveTo(4, 21);
      body.cubicTo(4, 14, 20, 14, 20, 21);
      p.drawPath(body);
      break;
    }
    case Glyph::Eye: {
      QPainterPath eye;
      eye.moveTo(2, 12);
      // The control points lie beyond the lids: the curves only reach y = 7 and y = 17, which
      // leaves room for the iris of radius 3.
      eye.quadTo(12, 2, 22, 12);
      eye.quadTo(12, 22, 2, 12);
      p.drawPath(eye);
      p.drawEllipse(QPointF(12, 12), 3, 3);
      break;
    }
    case Glyph::Camera: {
      p.drawRoundedRect(QRectF(3, 7, 12, 10), 2, 2);
      QPainterPath lens;
      lens.moveTo(15, 11);
      lens.lineTo(21, 8);
      lens.lineTo(21, 16);
      lens.lineTo(15, 13);
      p.drawPath(lens);
      break;
    }
  }
}

}  // namespace

QIcon DrawGlyph(Glyph glyph) {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen scales along with the shape: its width of 2 becomes 1.33 pixels at size 16 and 4 at
    // size 48.
    p.scale(size / 24.0, size / 24.0);
    p.setPen(QPen(DefaultThemeColor("foreground", ThemeVariant::Light), 2, Qt::SolidLine,
                  Qt::RoundCap, Qt::RoundJoin));
    draw(p, glyph);
    // Painting has to end before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace velto::ui
