#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "sprites/render_widget.hpp"
#include "ui/avatars/avatar_with_status.hpp"
#include "ui/avatars/badge_colours.hpp"

using namespace velto::ui;
using velto::ui::test::Near;
using velto::ui::test::RenderWidget;

namespace {

const QColor kWhite(255, 255, 255, 255);
const QColor kPlaceholder(220, 220, 220, 255);

QImage renderAvatar(const QString& presence, const QString& path, int size) {
  std::unique_ptr<QWidget> avatar(NewAvatarWithStatus(presence, path, size));
  return RenderWidget(avatar.get());
}

}  // namespace

class AvatarWithStatusTest : public QObject {
  Q_OBJECT
 private slots:
  void badge_data() {
    QTest::addColumn<QString>("presence");
    QTest::addColumn<int>("size");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<QColor>("highlight");
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("at");

    QTest::newRow("Online 120") << "Online" << 120 << QColor(125, 190, 0) << QColor(185, 250, 60)
                                << 40 << 78;
    QTest::newRow("Away 36") << "Away" << 36 << QColor(255, 200, 0) << QColor(255, 255, 60) << 12
                             << 22;
    QTest::newRow("DND 48") << "DND" << 48 << QColor(230, 0, 0) << QColor(255, 60, 60) << 16 << 30;
    QTest::newRow("Do Not Disturb 96")
        << "Do Not Disturb" << 96 << QColor(230, 0, 0) << QColor(255, 60, 60) << 32 << 62;
    QTest::newRow("Invisible 128")
        << "Invisible" << 128 << QColor(180, 180, 180) << QColor(240, 240, 240) << 42 << 84;
    QTest::newRow("Offline 24") << "Offline" << 24 << QColor(120, 120, 120) << QColor(180, 180, 180)
                                << 8 << 14;
    QTest::newRow("Busy 120") << "Busy" << 120 << QColor(120, 120, 120) << QColor(180, 180, 180)
                              << 40 << 78;
    QTest::newRow("empty 32") << "" << 32 << QColor(120, 120, 120) << QColor(180, 180, 180) << 10
                              << 20;
  }

  void badge() {
    QFETCH(QString, presence);
    QFETCH(int, size);
    QFETCH(QColor, base);
    QFETCH(QColor, highlight);
    QFETCH(int, side);
    QFETCH(int, at);

    QCOMPARE(Brighten(BadgeBaseColour(presence)), highlight);
    const QImage img = renderAvatar(presence, QString(), size);
    QCOMPARE(img.size(), QSize(size, size));

    // The corners lie beyond the gradient's radius: plain base colour.
    const int last = at + side - 1;
    for (QPoint corner : {QPoint(at, at), QPoint(last, at), QPoint(at, last), QPoint(last, last)}) {
      QVERIFY2(Near(img.pixelColor(corner), base),
               qPrintable(QStringLiteral("corner %1,%2").arg(corner.x()).arg(corner.y())));
    }
    // The centre carries the highlight (within the sampling offset of half a pixel).
    const int mid = at + side / 2;
    QVERIFY(Near(img.pixelColor(mid, mid), highlight, 12));
    // Just outside the badge: no badge colour (placeholder or white circle).
    QVERIFY(!Near(img.pixelColor(at - 1, at - 1), base, 4));
    // Two units in from the bottom-right corner: those pixels are not badge.
    QVERIFY(!Near(img.pixelColor(size - 2, size - 2), base, 4));
  }

  void layers_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QColor>("inside");  // inside the picture's area, away from the badge
    QTest::newRow("no picture: placeholder") << QString() << kPlaceholder;
    QTest::newRow("unreadable picture: white circle") << "/nonexistent/picture.png" << kWhite;
  }

  void layers() {
    QFETCH(QString, path);
    QFETCH(QColor, inside);
    const QImage img = renderAvatar(QStringLiteral("Busy"), path, 120);
    QCOMPARE(img.pixelColor(30, 30), inside);
    QCOMPARE(img.pixelColor(60, 40), inside);
    // Between the square's edge and the picture's inset: the white circle.
    QCOMPARE(img.pixelColor(60, 1), kWhite);
    // Outside the circle: nothing drawn.
    QCOMPARE(img.pixelColor(1, 1).alpha(), 0);
  }

  void coverCrop_data() {
    QTest::addColumn<QSize>("pictureSize");
    QTest::newRow("wide") << QSize(300, 100);
    QTest::newRow("tall") << QSize(100, 300);
    QTest::newRow("small square") << QSize(10, 10);
  }

  void coverCrop() {
    // Three bands along the long side: red, green, blue. Covering a square area keeps only the
    // green middle; stretching would show red and blue at the edges.
    QFETCH(QSize, pictureSize);
    QImage picture(pictureSize, QImage::Format_RGB32);
    const bool wide = pictureSize.width() > pictureSize.height();
    const int band = std::max(pictureSize.width(), pictureSize.height()) / 3;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const int pos = wide ? x : y;
        picture.setPixelColor(x, y, pos < band ? Qt::red : pos < 2 * band ? Qt::green : Qt::blue);
      }
    }
    if (pictureSize.width() == pictureSize.height()) picture.fill(Qt::green);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("me.png"));
    QVERIFY(picture.save(path));

    const QImage img = renderAvatar(QStringLiteral("Online"), path, 120);
    const int p = kAvatarPicturePadding;
    for (QPoint pt : {QPoint(p + 1, 60), QPoint(120 - p - 2, 60), QPoint(60, p + 1),
                      QPoint(60, 120 - p - 2), QPoint(60, 60)}) {
      QVERIFY2(Near(img.pixelColor(pt), QColor(Qt::green), 8),
               qPrintable(QStringLiteral("at %1,%2: %3")
                              .arg(pt.x())
                              .arg(pt.y())
                              .arg(img.pixelColor(pt).name(QColor::HexArgb))));
    }
    // The picture stays inside its inset: the ring outside it is the white circle.
    QCOMPARE(img.pixelColor(60, p - 2), kWhite);
  }
};

QTEST_MAIN(AvatarWithStatusTest)
#include "avatar_with_status_test.moc"
