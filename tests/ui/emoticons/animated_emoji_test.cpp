/*
 * Tests animated emoticons from the frame arithmetic to the picture on screen. A synthetic sheet
 * gives its cells colours that can be computed from a position, so a rendered pixel tells which
 * cell was drawn. Tests of single frames hand Advance() chosen times counted from bornAt() and
 * need no waiting, while the last cases use shown windows, the shared EmojiClock and real clicks.
 * The clock is one object for all tests, so its count of watched emoticons starts at zero only if
 * no earlier test left one visible.
 */
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>

#include "sprites/render_widget.hpp"
#include "sprites/synthetic_sheet.hpp"
#include "ui/emoticons/animated_emoji.hpp"
#include "ui/emoticons/emoji_clock.hpp"
#include "ui/emoticons/emoticon_button.hpp"
#include "ui/emoticons/frame_cache.hpp"

using namespace velto::ui;
using namespace std::chrono_literals;
using velto::ui::test::CellColour;
using velto::ui::test::Near;
using velto::ui::test::RenderWidget;
using velto::ui::test::SyntheticSheet;

namespace {

// The default size is 23 by 33 cells of 40 pixels. An animation runs down a column, so 32 frames
// end at 1280 and fit even when they start one cell down.
SlicerPtr sheet(int width = 920, int height = 1320) {
  return std::make_shared<const AeroSlicer>(SyntheticSheet(width, height));
}

QColor centreOf(AnimatedEmoji* e) {
  // At 40 by 40 the picture has the size of a cell, so pixel (20, 20) is the cell's centre without
  // scaling. The widget keeps this size afterwards.
  e->resize(40, 40);
  return RenderWidget(e).pixelColor(20, 20);
}

}  // namespace

class AnimatedEmojiTest : public QObject {
  Q_OBJECT
 private slots:
  void frameAt_data() {
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("frame");
    QTest::newRow("start") << qint64(0) << 32 << 0;
    QTest::newRow("just before the first step") << qint64(79) << 32 << 0;
    QTest::newRow("first step") << qint64(80) << 32 << 1;
    QTest::newRow("last frame") << qint64(2559) << 32 << 31;
    QTest::newRow("full cycle") << qint64(2560) << 32 << 0;
    // A frame lasts 80 ms and the count wraps: 2960 / 80 is 37, and 37 modulo 32 is 5.
    QTest::newRow("second cycle") << qint64(2560 + 400) << 32 << 5;
    QTest::newRow("still picture") << qint64(5000) << 1 << 0;
    // With no frames there is nothing to divide by, so the answer must be 0 without taking the
    // remainder.
    QTest::newRow("no frames") << qint64(5000) << 0 << 0;
  }

  void frameAt() {
    QFETCH(qint64, elapsed);
    QFETCH(int, frames);
    QFETCH(int, frame);
    QCOMPARE(EmojiFrameAt(elapsed, frames), frame);
  }

  void make_data() {
    QTest::addColumn<QString>("shortcut");
    QTest::addColumn<bool>("withSheet");
    QTest::addColumn<int>("frames");  // 0: none made
    QTest::addColumn<QPoint>("firstCell");

    QTest::newRow("(smile)") << "(smile)" << true << 32 << QPoint(0, 0);
    QTest::newRow("(highfive)") << "(highfive)" << true << 32 << QPoint(880, 0);
    QTest::newRow("(beer) is one cell down") << "(beer)" << true << 1 << QPoint(680, 40);
    QTest::newRow("(party) has frames") << "(party)" << true << 32 << QPoint(640, 0);
    QTest::newRow("short form has none") << ":)" << true << 0 << QPoint();
    QTest::newRow("(speechless) has none") << "(speechless)" << true << 0 << QPoint();
    QTest::newRow("no sheet") << "(smile)" << false << 0 << QPoint();
  }

  void make() {
    QFETCH(QString, shortcut);
    QFETCH(bool, withSheet);
    QFETCH(int, frames);
    QFETCH(QPoint, firstCell);
    std::unique_ptr<AnimatedEmoji> e(NewAnimatedEmoji(shortcut, withSheet ? sheet() : nullptr));
    if (frames == 0) {
      QVERIFY(!e);
      return;
    }
    QVERIFY(e);
    QCOMPARE(e->shortcut(), shortcut);
    QCOMPARE(e->frames(), frames);
    QCOMPARE(e->current(), 0);
    // CellColour takes a position on the sheet, and adding 20 moves from the cell's corner to its
    // centre. For "(beer)" that is (700, 60).
    QCOMPARE(centreOf(e.get()), CellColour(firstCell.x() + 20, firstCell.y() + 20));
  }

  void drawnToFitKeepingItsShape_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("blank");  // a point outside the fitted square, or (-1, -1)
    QTest::newRow("24") << QSize(24, 24) << QPoint(-1, -1);
    QTest::newRow("32") << QSize(32, 32) << QPoint(-1, -1);
    QTest::newRow("96") << QSize(96, 96) << QPoint(-1, -1);
    // The fitted square is 32 pixels wide and centred, covering x from 16 to 47, so x = 4 stays
    // transparent. In the tall case it covers y from 30 to 59, so y = 5 does.
    QTest::newRow("wide") << QSize(64, 32) << QPoint(4, 16);
    QTest::newRow("tall") << QSize(30, 90) << QPoint(15, 5);
  }

  void drawnToFitKeepingItsShape() {
    QFETCH(QSize, size);
    QFETCH(QPoint, blank);
    std::unique_ptr<AnimatedEmoji> e(NewAnimatedEmoji(QStringLiteral("(dull)"), sheet()));
    e->resize(size);
    const QImage img = RenderWidget(e.get());
    QCOMPARE(img.pixelColor(size.width() / 2, size.height() / 2), CellColour(540, 20));
    if (blank.x() >= 0) QCOMPARE(img.pixelColor(blank).alpha(), 0);
  }

  void advanceFollowsTheClock() {
    std::unique_ptr<AnimatedEmoji> e(NewAnimatedEmoji(QStringLiteral("(wink)"), sheet()));
    const auto t0 = e->bornAt();
    e->Advance(t0 + 80ms);
    QCOMPARE(e->current(), 1);
    QCOMPARE(centreOf(e.get()), CellColour(80 + 20, 40 + 20));
    e->Advance(t0 + 2560ms);
    QCOMPARE(e->current(), 0);
    // This time, 2480 ms, is earlier than the 2560 ms before it, and frame 31 is still right: the
    // frame follows from the time given and not from the number of calls.
    e->Advance(t0 + 31 * 80ms);
    QCOMPARE(centreOf(e.get()), CellColour(80 + 20, 31 * 40 + 20));
  }

  void framesAreCutOnceAndShared() {
    const SlicerPtr s = sheet();
    // Left edge and top of the first frame in pixels, then the number of frames. Frame 7 is
    // therefore centred at (60, 300).
    const AnimatedEmoticon where{40, 0, 32};
    auto a = EmoticonFramesFor(*s, QStringLiteral("(sad)"), where);
    auto b = EmoticonFramesFor(*s, QStringLiteral("(sad)"), where);
    QCOMPARE(a.get(), b.get());
    QCOMPARE(int(a->size()), 32);
    QCOMPARE(a->at(7).pixelColor(20, 20), CellColour(60, 7 * 40 + 20));
    // Another sheet has frames of its own.
    auto other = EmoticonFramesFor(*sheet(), QStringLiteral("(sad)"), where);
    // The first list is still held here, so the second can't have been given the same address by
    // reuse.
    QVERIFY(other.get() != a.get());
  }

  void framesOffTheSheetDrawNothing() {
    // A sheet only five frames tall: later frames are blank and the animation carries on.
    std::unique_ptr<AnimatedEmoji> e(NewAnimatedEmoji(QStringLiteral("(cool)"), sheet(920, 200)));
    QVERIFY(e);
    const auto t0 = e->bornAt();
    e->Advance(t0 + 4 * 80ms);
    QCOMPARE(centreOf(e.get()), CellColour(180, 4 * 40 + 20));
    // Frame 5 would start at y = 200, just below the sheet. The count still moves on to 5, but
    // nothing is drawn until frame 32 wraps round to the first cell.
    e->Advance(t0 + 5 * 80ms);
    QCOMPARE(e->current(), 5);
    QCOMPARE(centreOf(e.get()).alpha(), 0);
    e->Advance(t0 + 32 * 80ms);
    QCOMPARE(centreOf(e.get()), CellColour(180, 20));
  }

  void clockRunsOnlyForVisibleEmoticons() {
    EmojiClock* clock = EmojiClock::Instance();
    QVERIFY(clock);
    const SlicerPtr s = sheet();
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    // Held through a QPointer because this emoticon is deleted on its own further down, before the
    // window goes.
    QPointer<AnimatedEmoji> first = NewAnimatedEmoji(QStringLiteral("(smile)"), s);
    layout->addWidget(first);
    layout->addWidget(NewAnimatedEmoji(QStringLiteral("(sad)"), s));
    layout->addWidget(NewAnimatedEmoji(QStringLiteral("(beer)"), s));  // a still picture
    QCOMPARE(clock->WatchedCount(), 0);

    window->show();
    // Two and not three: the still picture has a single frame and never needs the clock.
    QCOMPARE(clock->WatchedCount(), 2);
    QVERIFY(clock->IsRunning());

    // Deleted while visible, so the emoticon has to leave the clock as it is destroyed and not
    // only when it is hidden.
    delete first;
    QCOMPARE(clock->WatchedCount(), 1);

    window->hide();
    QCOMPARE(clock->WatchedCount(), 0);
    QVERIFY(!clock->IsRunning());

    window->show();
    QVERIFY(clock->IsRunning());
    window.reset();
    QCOMPARE(clock->WatchedCount(), 0);
    QVERIFY(!clock->IsRunning());
  }

  void animatesOnScreen() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    AnimatedEmoji* e = NewAnimatedEmoji(QStringLiteral("(laugh)"), sheet());
    layout->addWidget(e);
    window.show();
    // Here the real clock does the work. Frame 0 lasts 80 ms of each 2560 ms cycle, so the check
    // normally passes long before the limit.
    QTRY_VERIFY_WITH_TIMEOUT(e->current() != 0, 3000);
  }

  void buttonRunsItsAction() {
    int taps = 0;
    std::unique_ptr<EmoticonButton> button(NewEmoticonButton(
        NewAnimatedEmoji(QStringLiteral("(kiss)"), sheet()), [&taps] { ++taps; }));
    button->resize(40, 40);
    button->show();
    QVERIFY(QTest::qWaitForWindowExposed(button.get()));
    // The click lands on the picture, which leaves it to the button.
    QTest::mouseClick(button.get(), Qt::LeftButton, {}, QPoint(20, 20));
    QCOMPARE(taps, 1);
    QCOMPARE(button->emoji()->shortcut(), QStringLiteral("(kiss)"));
    // The button draws the emoticon and nothing else.
    QCOMPARE(RenderWidget(button.get()).pixelColor(20, 20), CellColour(380, 20));

    std::unique_ptr<EmoticonButton> silent(
        NewEmoticonButton(NewAnimatedEmoji(QStringLiteral("(kiss)"), sheet()), nullptr));
    silent->show();
    QTest::mouseClick(silent.get(), Qt::LeftButton);
  }
};

QTEST_MAIN(AnimatedEmojiTest)
#include "animated_emoji_test.moc"
