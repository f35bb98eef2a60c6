// The call window's picture on a camera: a test pattern fills it, a missing camera leaves it
// blank with a note, and stopping ends the frames.
#include "app/windows/video_preview.hpp"

#include <QtTest>
#include <atomic>
#include <memory>

#include "ui/video/video_view.hpp"

using namespace velto;

// Feeds the preview from a GStreamer test source, from a missing device and by hand through
// Show(), then reads the result from its view. Pictures and notes arrive asynchronously, so the
// tests poll for them. The test owns the view returned by Container() and destroys it before the
// preview.
class VideoPreviewTest : public QObject {
  Q_OBJECT
 private slots:
  void testPatternFillsThePictureUntilStopped() {
    app::VideoPreview preview(QSize(80, 60), {"videotestsrc is-live=true", 640, 480});
    std::unique_ptr<ui::VideoView> view(preview.Container());
    auto frames = std::make_shared<std::atomic<int>>(0);
    preview.SetOnFrame([frames](const webrtc::RgbImage& f) {
      // The callback gets frames at capture size, 640x480, while the view holds them scaled to
      // 80x60.
      if (f.width == 640 && f.height == 480) ++*frames;
    });
    preview.Start();
    preview.Start();  // once only
    QTRY_VERIFY_WITH_TIMEOUT(!view->picture().isNull(), 5000);
    QCOMPARE(view->picture().size(), QSize(80, 60));
    QVERIFY(*frames > 0);
    preview.StopPreview();
    const int stopped = *frames;
    // At 30 frames a second, 150 ms would bring about four more.
    QTest::qWait(150);
    QCOMPARE(frames->load(), stopped);
  }

  void missingCameraLeavesItBlankWithANote() {
    app::VideoPreview preview(QSize(80, 60), {"v4l2src device=/dev/velto-no-camera", 640, 480});
    std::unique_ptr<ui::VideoView> view(preview.Container());
    preview.Start();
    QTRY_COMPARE_WITH_TIMEOUT(view->note(), QString("No camera found"), 5000);
    QVERIFY(view->picture().isNull());
  }

  void remoteFramesShowScaled() {
    app::VideoPreview preview(QSize(280, 210));
    std::unique_ptr<ui::VideoView> view(preview.Container());
    webrtc::RgbImage frame{320, 240, std::vector<std::uint8_t>(320 * 240 * 3, 200)};
    std::thread channel([&] { preview.Show(frame); });
    channel.join();
    QTRY_VERIFY(!view->picture().isNull());
    QCOMPARE(view->picture().size(), QSize(280, 210));
    // Every byte is 200 and both sizes are 4:3, so scaling cannot alter this pixel.
    QCOMPARE(QColor(view->picture().pixel(10, 10)), QColor(200, 200, 200));
  }
};

QTEST_MAIN(VideoPreviewTest)
#include "video_preview_test.moc"
