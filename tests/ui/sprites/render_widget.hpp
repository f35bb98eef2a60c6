#pragma once
// Paints a widget and its children into a transparent image, without any window background.
#include <QImage>
#include <QLayout>
#include <QWidget>

namespace velto::ui::test {

inline QImage RenderWidget(QWidget* w) {
  w->ensurePolished();
  if (w->layout()) w->layout()->activate();
  QImage image(w->size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Colours equal within tol on every channel, alpha included.
inline bool Near(const QColor& a, const QColor& b, int tol = 0) {
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol && std::abs(a.alpha() - b.alpha()) <= tol;
}

}  // namespace velto::ui::test
