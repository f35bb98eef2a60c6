/*
 * Checks a VideoView's starting state, the path of a frame from a worker thread through the sink
 * to the scaled picture, and a sink that outlives its view. Pushing does not promise an immediate
 * picture, so the tests poll or process events afterwards.
 */
#include <QtTest>
#include <thread>

#include "ui/video/video_view.hpp"

using namespace velto::ui;

class VideoViewTest : public QObject {
  Q_OBJECT
 private slots:
  void startsBlankAtItsMinimumSize() {
    VideoView view(QSize(80, 60));
    QCOMPARE(view.minimumSize(), QSize(80, 60));
    QVERIFY(view.picture().isNull());
    view.setNote("No camera found");
    QCOMPARE(view.note(), QString("No camera found"));
  }

  void framesFromAnotherThreadAreScaledToFit_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("shown");
    QTest::newRow("4:3 into 4:3") << QSize(640, 480) << QSize(280, 210);
    // Width is the limit here: 280 * 360 / 640 is 157.5, and 157 is expected.
    QTest::newRow("16:9 keeps its aspect") << QSize(640, 360) << QSize(280, 157);
    QTest::newRow("small is scaled up") << QSize(64, 48) << QSize(280, 210);
  }

  void framesFromAnotherThreadAreScaledToFit() {
    QFETCH(QSize, frame);
    QFETCH(QSize, shown);
    VideoView view(QSize(280, 210));
    QImage image(frame, QImage::Format_RGB888);
    image.fill(Qt::red);
    std::thread camera([sink = view.frameSink(), image] { sink->push(image); });
    camera.join();
    QTRY_VERIFY(!view.picture().isNull());
    QCOMPARE(view.picture().size(), shown);
  }

  void frameForAViewThatIsGoneIsDropped() {
    auto* view = new VideoView(QSize(80, 60));
    auto sink = view->frameSink();
    QImage image(QSize(8, 6), QImage::Format_RGB888);
    image.fill(Qt::blue);
    sink->push(image);
    delete view;
    // Covers the frame pushed before the delete; the second push covers one arriving when the view
    // is already gone.
    QCoreApplication::processEvents();
    sink->push(image);  // the sink outlives its view harmlessly
    QCoreApplication::processEvents();
  }
};

QTEST_MAIN(VideoViewTest)
#include "video_view_test.moc"
