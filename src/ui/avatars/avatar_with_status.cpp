/*
 * Paints a round avatar with a square presence badge over its bottom-right corner. The constructor
 * does the costly work once, reading the file, cropping it and fixing the colours; each repaint
 * then only draws circle, picture and badge, in that order. Presence, picture and size have no
 * setters, so a change of any of them needs a new widget.
 */
#include "ui/avatars/avatar_with_status.hpp"

#include <QImageReader>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>

#include "ui/avatars/badge_colours.hpp"

namespace velto::ui {

namespace {

const QColor kCircleFill(255, 255, 255, 255);
const QColor kHairline(0, 0, 0, 20);
const QColor kPlaceholderFill(220, 220, 220, 255);

// The centred part of the picture with the target's aspect ratio, so that scaling it to the
// target covers the target and crops the overflow. Large pictures are shrunk once here (to twice
// the target, which keeps high-density screens sharp) so that painting stays cheap.
QImage coverCrop(const QImage& picture, const QSize& target) {
  if (picture.isNull() || target.isEmpty()) return {};
  // The larger ratio makes both sides cover the target. A 400 x 200 picture for a 40 x 40 target
  // gives max(0.1, 0.2) = 0.2, so the crop is 200 x 200 starting at x = 100, and is then shrunk to
  // 80 x 80.
  const double scale = std::max(double(target.width()) / picture.width(),
                                double(target.height()) / picture.height());
  // The clamp keeps rounding from asking for zero pixels or for more than the picture has, as a
  // very long, thin picture otherwise could.
  const int cropW = std::clamp(int(target.width() / scale + 0.5), 1, picture.width());
  const int cropH = std::clamp(int(target.height() / scale + 0.5), 1, picture.height());
  QImage cropped =
      picture.copy((picture.width() - cropW) / 2, (picture.height() - cropH) / 2, cropW, cropH);
  const QSize cap = target * 2;
  if (cropped.width() > cap.width() || cropped.height() > cap.height()) {
    cropped = cropped.scaled(cap, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // QPainter blends premultiplied pixels fastest, so the conversion is paid once here and not at
  // each paint.
  return cropped.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

class AvatarWithStatus : public QWidget {
 public:
  AvatarWithStatus(const QString& presence, const QString& path, int size, QWidget* parent)
      : QWidget(parent),
        size_(size),
        placeholder_(path.isEmpty()),
        base_(BadgeBaseColour(presence)),
        highlight_(Brighten(base_)) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TranslucentBackground);
    if (!placeholder_) {
      QImageReader reader(path);
      // Applies the orientation stored in the file before the crop is measured. A failed read
      // yields a null image, which coverCrop passes on and paintEvent skips.
      reader.setAutoTransform(true);
      picture_ = coverCrop(reader.read(), pictureRect().size());
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    p.setPen(QPen(kHairline, 1));
    p.setBrush(kCircleFill);
    // The half-pixel inset centres the one-pixel outline on the outermost pixels, so the widget's
    // edge does not cut it.
    p.drawEllipse(QRectF(0.5, 0.5, size_ - 1, size_ - 1));

    const QRect inner = pictureRect();
    if (placeholder_) {
      p.setBrush(kPlaceholderFill);
      p.drawRect(QRectF(inner).adjusted(0.5, 0.5, -0.5, -0.5));
    } else if (!picture_.isNull()) {
      p.drawImage(inner, picture_);
    }

    // For size 48 the badge is 16 pixels wide and starts at 30, which leaves 2 pixels free at the
    // right and bottom.
    const int d = size_ / 3;
    const QRect badge(size_ - d - 2, size_ - d - 2, d, d);
    QRadialGradient glow(QRectF(badge).center(), d / 2.0);
    glow.setColorAt(0, highlight_);
    glow.setColorAt(1, base_);  // padded spread: the corners beyond the radius stay base
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(badge, glow);
  }

 private:
  QRect pictureRect() const {
    const int pad = kAvatarPicturePadding;
    // Sizes of 8 and below leave no room between the paddings and give an empty rectangle, for
    // which coverCrop returns no picture.
    return QRect(pad, pad, std::max(size_ - 2 * pad, 0), std::max(size_ - 2 * pad, 0));
  }

  int size_;
  bool placeholder_;
  // Must stay declared before highlight_: members are initialised in this order, and highlight_ is
  // computed from base_.
  QColor base_;
  QColor highlight_;
  QImage picture_;
};

}  // namespace

QWidget* NewAvatarWithStatus(const QString& presence, const QString& picturePath, int size,
                             QWidget* parent) {
  return new AvatarWithStatus(presence, picturePath, std::max(size, 0), parent);
}

}  // namespace velto::ui
