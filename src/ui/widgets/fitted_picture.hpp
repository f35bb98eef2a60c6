#pragma once
// A picture scaled to fit its area with its aspect kept, centred (logos, avatars, icons). A
// missing file draws nothing but keeps the minimum size, so the layout around it does not move.
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

namespace velto::ui {

class FittedPicture : public QWidget {
 public:
  FittedPicture(QPixmap picture, QSize minimum, QWidget* parent = nullptr);
  FittedPicture(const QString& path, QSize minimum, QWidget* parent = nullptr);

  bool hasPicture() const { return !picture_.isNull(); }
  const QPixmap& picture() const { return picture_; }
  void setPicture(QPixmap picture);
  QSize sizeHint() const override { return minimumSize(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap picture_;
};

}  // namespace velto::ui
