/*
 * Paints a stored pixmap as large as the widget allows, scaling at paint time from the untouched
 * original, so repeated resizing loses no quality.
 */
#include "ui/widgets/fitted_picture.hpp"

#include <QPainter>

namespace velto::ui {

FittedPicture::FittedPicture(QPixmap picture, QSize minimum, QWidget* parent)
    : QWidget(parent), picture_(std::move(picture)) {
  setMinimumSize(minimum);
}

FittedPicture::FittedPicture(const QString& path, QSize minimum, QWidget* parent)
    : FittedPicture(QPixmap(path), minimum, parent) {}

void FittedPicture::setPicture(QPixmap picture) {
  picture_ = std::move(picture);
  update();
}

void FittedPicture::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
  // A 100x50 picture in a 200x200 widget grows to 200x100 and starts at y = (200 - 100) / 2 = 50.
  const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                     fitted);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(target, picture_);
}

}  // namespace velto::ui
