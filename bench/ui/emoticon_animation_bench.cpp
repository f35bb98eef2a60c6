// CPU cost of animated emoticons on screen: process CPU time (getrusage) over a stretch of real
// animation on the offscreen platform, and the cost of the alternative of cutting and encoding a
// PNG slice for every frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGridLayout>
#include <QPainter>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/resolve_asset.hpp"
#include "ui/emoticons/animated_emoji.hpp"
#include "ui/emoticons/emoticon_tables.hpp"
#include "ui/sprites/aero_slicer.hpp"

using namespace velto::ui;

namespace {

QApplication* app() {
  static int argc = 1;
  static char name[] = "ui_emoticon_bench";
  static char* argv[] = {name, nullptr};
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* instance = new QApplication(argc, argv);
  return instance;
}

// The shipped sheet when it is there, else a drawn one of the same layout.
SlicerPtr loadSheet() {
  SlicerOrError loaded = NewAeroSlicer("assets/ui_master_spritesheet.png");
  if (loaded.slicer) return loaded.slicer;
  QImage sheet(920, 1320, QImage::Format_ARGB32);
  QPainter p(&sheet);
  for (int x = 0; x < 920; x += 40) {
    for (int y = 0; y < 1320; y += 40) {
      p.setBrush(QColor((x * 7) % 255, (y * 3) % 255, 160));
      p.drawEllipse(x + 2, y + 2, 36, 36);
    }
  }
  return std::make_shared<const AeroSlicer>(sheet);
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double animationSeconds() {
  const char* env = std::getenv("VELTO_BENCH_SECONDS");
  const double s = env ? std::atof(env) : 2.0;
  return s > 0 ? s : 2.0;
}

// Counts the paints the emoticons actually get.
class PaintCounter : public QObject {
 public:
  long paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// range(0): emoticons in the window; range(1): 1 = window shown, 0 = hidden.
void BM_AnimatedEmoticonsOnScreen(benchmark::State& state) {
  app();
  const SlicerPtr sheet = loadSheet();
  const int count = int(state.range(0));
  const bool shown = state.range(1) != 0;
  const QStringList shortcuts{"(smile)", "(sad)",   "(wink)",  "(laugh)", "(cool)",
                              "(kiss)",  "(party)", "(dance)", "(rock)",  "(flex)"};

  QWidget window;
  auto* grid = new QGridLayout(&window);
  PaintCounter counter;
  for (int i = 0; i < count; ++i) {
    AnimatedEmoji* e = NewAnimatedEmoji(shortcuts[i % shortcuts.size()], sheet);
    e->setFixedSize(32, 32);
    e->installEventFilter(&counter);
    grid->addWidget(e, i / 10, i % 10);
  }
  if (shown) window.show();
  QCoreApplication::processEvents();

  const double seconds = animationSeconds();
  for (auto _ : state) {
    counter.paints = 0;
    QElapsedTimer wall;
    const double cpu0 = cpuSeconds();
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = cpuSeconds() - cpu0;
    const double elapsed = wall.nsecsElapsed() / 1e9;
    state.SetIterationTime(elapsed);

    state.counters["cpu_percent"] = 100.0 * cpu / elapsed;
    state.counters["frames_per_s"] = counter.paints / elapsed;
    state.counters["cpu_us_per_frame"] = counter.paints ? 1e6 * cpu / counter.paints : 0.0;
    std::printf(
        "%d emoticons, window %s: %.2f%% CPU over %.1f s, %ld frames painted, %.1f us per "
        "frame\n",
        count, shown ? "shown" : "hidden", 100.0 * cpu / elapsed, elapsed, counter.paints,
        counter.paints ? 1e6 * cpu / counter.paints : 0.0);
  }
}
BENCHMARK(BM_AnimatedEmoticonsOnScreen)
    ->Args({100, 1})
    ->Args({100, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One frame the other way: crop the cell and encode it as PNG (what a slice costs).
void BM_SliceAndEncodeFrame(benchmark::State& state) {
  app();
  const SlicerPtr sheet = loadSheet();
  int f = 0;
  for (auto _ : state) {
    auto slice = sheet->Slice(QStringLiteral("(smile)_0"), 0, 40 * (f++ % 32), 40, 40);
    benchmark::DoNotOptimize(slice);
  }
}
BENCHMARK(BM_SliceAndEncodeFrame)->Unit(benchmark::kMicrosecond);

// One frame from the shared cache: draw the cut cell scaled to 32 x 32.
void BM_DrawCachedFrame(benchmark::State& state) {
  app();
  const SlicerPtr sheet = loadSheet();
  std::unique_ptr<AnimatedEmoji> e(NewAnimatedEmoji(QStringLiteral("(smile)"), sheet));
  e->resize(32, 32);
  QImage target(32, 32, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    target.fill(Qt::transparent);
    e->render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(target.bits());
  }
}
BENCHMARK(BM_DrawCachedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
