/*
 * Tests cutting sprites out of a sheet, either one held in memory or one loaded from a file.
 * SyntheticSheet paints each 40 x 40 cell in a colour computed from its position, so a slice's
 * pixels reveal where it came from. Slices come back as PNG bytes, which decode turns into images
 * for comparison. The file tests also pin down when the sheet is decoded and released, and the
 * status tests map presence names to the icons in the top-left strip.
 */
#include <QTemporaryDir>
#include <QtTest>

#include "sprites/synthetic_sheet.hpp"
#include "ui/sprites/aero_slicer.hpp"
#include "ui/sprites/status_icon.hpp"

using namespace velto::ui;
using velto::ui::test::CellColour;
using velto::ui::test::StatusColour;
using velto::ui::test::SyntheticSheet;

namespace {

// Converts to one fixed format so that comparisons depend on the pixels and not on the format the
// PNG reader chose. Bytes that do not decode give a null image.
QImage decode(const SliceResource& res) {
  QImage image;
  image.loadFromData(res.png, "PNG");
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

class AeroSlicerTest : public QObject {
  Q_OBJECT
 private slots:
  void slice_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<QSize>("size");     // empty: no slice
    QTest::addColumn<QPoint>("origin");  // sheet position of the slice's top-left pixel

    QTest::newRow("cell") << 120 << 80 << 40 << 40 << QSize(40, 40) << QPoint(120, 80);
    // Covers x and y from 30 to 49, across the cell borders at 40, so the piece holds parts of
    // four cells.
    QTest::newRow("spans cells") << 30 << 30 << 20 << 20 << QSize(20, 20) << QPoint(30, 30);
    // A negative width extends to the left: from 160 by -40 is the same area as from 120 by 40.
    QTest::newRow("negative width") << 160 << 80 << -40 << 40 << QSize(40, 40) << QPoint(120, 80);
    QTest::newRow("negative height") << 120 << 120 << 40 << -40 << QSize(40, 40) << QPoint(120, 80);
    // The sheet is 920 wide, so of the columns 900 to 939 only the first 20 exist.
    QTest::newRow("clipped right") << 900 << 0 << 40 << 40 << QSize(20, 40) << QPoint(900, 0);
    // Columns -10 to 29 lose the ten that lie left of the sheet. The result is 30 wide and starts
    // at 0.
    QTest::newRow("clipped left") << -10 << 0 << 40 << 40 << QSize(30, 40) << QPoint(0, 0);
    QTest::newRow("off the sheet") << 2000 << 0 << 40 << 40 << QSize() << QPoint();
    // A zero width leaves no area, which gives no slice at all, just like a position off the
    // sheet.
    QTest::newRow("empty") << 40 << 40 << 0 << 40 << QSize() << QPoint();
  }

  void slice() {
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(QSize, size);
    QFETCH(QPoint, origin);
    const QImage sheet = SyntheticSheet();
    AeroSlicer slicer(sheet);

    auto res = slicer.Slice(QStringLiteral("piece.png"), x, y, w, h);
    if (size.isEmpty()) {
      QVERIFY(!res);
      return;
    }
    QVERIFY(res);
    QCOMPARE(res->name, QStringLiteral("piece.png"));
    const QImage image = decode(*res);
    QCOMPARE(image.size(), size);
    // Compares every pixel with a direct copy of the expected area, so a shift by a single pixel
    // fails the test.
    QCOMPARE(image, sheet.copy(QRect(origin, size)).convertToFormat(QImage::Format_ARGB32));
  }

  void everySliceIsEncodedAgain() {
    // Two slices of one cell are two encodings of the same pixels, never a shared buffer.
    AeroSlicer slicer(SyntheticSheet(80, 80));
    auto first = slicer.Slice(QStringLiteral("a"), 40, 40, 40, 40);
    auto second = slicer.Slice(QStringLiteral("b"), 40, 40, 40, 40);
    QVERIFY(first && second);
    QCOMPARE(decode(*first), decode(*second));
    // QByteArray shares its data between copies, so equal addresses would mean one buffer behind
    // both slices. constData() does not detach and so does not disturb the check.
    QVERIFY(first->png.constData() != second->png.constData());
  }

  void fileSheetIsDecodedOnlyWhileCutsNeedIt() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sheet.png"));
    const QImage drawn = SyntheticSheet(120, 80);
    QVERIFY(drawn.save(path, "PNG"));
    SlicerOrError loaded = NewAeroSlicer(path.toStdString());
    QVERIFY(loaded.slicer);
    const AeroSlicer& slicer = *loaded.slicer;
    QCOMPARE(slicer.Size(), QSize(120, 80));
    QVERIFY(!slicer.IsDecoded());  // opening read the header only

    // Identity must survive the release and second decoding of the pixels below.
    const quint64 identity = slicer.Identity();
    // The first cut needs the pixels and so triggers the decoding.
    const QImage first = slicer.Cut(40, 40, 40, 40);
    QVERIFY(slicer.IsDecoded());
    QCOMPARE(first.convertToFormat(QImage::Format_ARGB32),
             drawn.copy(40, 40, 40, 40).convertToFormat(QImage::Format_ARGB32));
    // Let go once idle, and decoded again, with the same pixels and identity, when needed.
    QTRY_VERIFY_WITH_TIMEOUT(!slicer.IsDecoded(), 5000);
    // The sheet has been released by now, so this cut has to read the file again.
    QCOMPARE(slicer.Cut(40, 40, 40, 40), first);
    QCOMPARE(slicer.Identity(), identity);
  }

  void fileThatStopsDecodingGivesEmptyCuts() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sheet.png"));
    QVERIFY(SyntheticSheet(80, 40).save(path, "PNG"));
    SlicerOrError loaded = NewAeroSlicer(path.toStdString());
    QVERIFY(loaded.slicer);
    {
      // Replaced by a truncated copy after start-up: cuts come out empty, as with no sheet.
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadWrite));
      // Keeps just the first 60 bytes, enough for the PNG size header but not for the whole image.
      // The slicer had read only the header when it opened the file, so it has no decoded copy to
      // fall back on.
      const QByteArray head = f.read(60);
      f.resize(0);
      f.write(head);
    }
    QVERIFY(loaded.slicer->Cut(0, 0, 40, 40).isNull());
    QVERIFY(!loaded.slicer->Slice(QStringLiteral("a"), 0, 0, 40, 40));
  }

  void statusIcon_data() {
    QTest::addColumn<QString>("presence");
    QTest::addColumn<int>("cell");
    QTest::newRow("Online") << "Online" << 0;
    QTest::newRow("Away") << "Away" << 1;
    QTest::newRow("DND") << "DND" << 2;
    // The long name and "DND" share one icon.
    QTest::newRow("Do Not Disturb") << "Do Not Disturb" << 2;
    QTest::newRow("Offline") << "Offline" << 3;
    QTest::newRow("Invisible") << "Invisible" << 3;
    // Names that are not recognised fall back to the fourth icon, the one Offline uses. The next
    // row shows that matching is case-sensitive.
    QTest::newRow("Busy") << "Busy" << 3;
    QTest::newRow("lower case") << "online" << 3;
    QTest::newRow("empty") << "" << 3;
  }

  void statusIcon() {
    QFETCH(QString, presence);
    QFETCH(int, cell);
    auto slicer = std::make_shared<const AeroSlicer>(SyntheticSheet());
    auto icon = GetStatusIcon(slicer, presence);
    QVERIFY(icon);
    // The name is built from the presence as given and not from the icon chosen: "Busy" gives
    // status_Busy.png although it shares its picture with Offline.
    QCOMPARE(icon->name, QStringLiteral("status_") + presence + QStringLiteral(".png"));
    const QImage image = decode(*icon);
    QCOMPARE(image.size(), QSize(12, 12));
    // The icons are 12 pixels wide and start 14 apart, so the gaps show the cell colour. Checking
    // opposite corners proves that the cut is neither shifted nor too large.
    QCOMPARE(image.pixelColor(0, 0), StatusColour(cell));
    QCOMPARE(image.pixelColor(11, 11), StatusColour(cell));
  }

  void statusIconWithoutSheet() { QVERIFY(!GetStatusIcon(nullptr, QStringLiteral("Online"))); }

  void statusIconOnTinySheet() {
    // The strip is cut off after the first icon: later icons are simply absent.
    auto slicer = std::make_shared<const AeroSlicer>(SyntheticSheet(12, 12));
    // Online covers x 0 to 11 and just fits into 12 pixels, while Away would start at x 14, beyond
    // the edge.
    QVERIFY(GetStatusIcon(slicer, QStringLiteral("Online")));
    QVERIFY(!GetStatusIcon(slicer, QStringLiteral("Away")));
  }

  void newAeroSlicer_data() {
    QTest::addColumn<QByteArray>("content");  // empty: no file at all
    QTest::addColumn<bool>("loads");
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    SyntheticSheet(80, 40).save(&buffer, "PNG");
    QTest::newRow("png") << png << true;
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("not an image") << QByteArray("definitely not a picture") << false;
    // Twelve bytes hold the 8-byte PNG signature and a chunk length but no dimensions, so even
    // reading the header has to fail.
    QTest::newRow("header only") << png.left(12) << false;
  }

  void newAeroSlicer() {
    QFETCH(QByteArray, content);
    QFETCH(bool, loads);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sheet.png"));
    if (!content.isEmpty()) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(content);
    }
    SlicerOrError result = NewAeroSlicer(path.toStdString());
    QCOMPARE(bool(result.slicer), loads);
    // Exactly one of the two is set: a slicer without an error, or an error without a slicer.
    QCOMPARE(result.error.isEmpty(), loads);
    if (loads) {
      QCOMPARE(result.slicer->Size(), QSize(80, 40));
      // Pixel (50, 20) lies in column 1, row 0, below the status strip, so its colour is (1 * 10 +
      // 5, 0 * 7 + 3, 99) = (15, 3, 99).
      QCOMPARE(result.slicer->Cut(50, 20, 1, 1).pixelColor(0, 0), CellColour(50, 20));
    }
  }
};

// The images are drawn and encoded without widgets or a screen, so a plain core application is
// enough.
QTEST_GUILESS_MAIN(AeroSlicerTest)
#include "aero_slicer_test.moc"
