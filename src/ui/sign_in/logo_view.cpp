/*
 * Loads the picture once at construction and fits it again at each repaint, so it follows the
 * widget's size.
 */
#include "ui/sign_in/logo_view.hpp"

#include <QPainter>

namespace velto::ui {

LogoView::LogoView(const QString& path, QSize minimum, QWidget* parent)
    : QWidget(parent), picture_(path) {
  setMinimumSize(minimum);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LogoView::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  // A 400x100 picture in a 200x100 area becomes 200x50, drawn 25 pixels from the top.
  const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                     fitted);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(target, picture_);
}

}  // namespace velto::ui
