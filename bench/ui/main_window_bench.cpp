// Time to first paint of the main window with a large friend list: from ShowMainWindow (friend
// list read from main.db, sidebar, menu, content) until the contact list has painted once, on
// the offscreen platform.
#include <benchmark/benchmark.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <string>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "store/contacts.hpp"

using namespace velto;

namespace {

// Paint events of an item view go to its viewport, so the probe is installed there. The filter
// sees the event before the widget does and returns false, so the paint still happens.
class PaintProbe : public QObject {
 public:
  bool painted = false;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) painted = true;
    return false;
  }
};

// Members are destroyed in reverse order: the application goes before the temporary directory that
// holds its data.
struct Fixture {
  QTemporaryDir dir;
  std::unique_ptr<app::VeltoApp> app;
  int contacts = -1;
};

// One application object for the whole run: it leaves process-wide state behind.
Fixture& fixture(int contacts) {
  static Fixture f;
  if (!f.app) {
    // Qt reads this variable when the application object is constructed, so it has to be set
    // first. A value already in the environment wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app::AppOptions options;
    options.dataDir = f.dir.path().toStdString();
    options.withTray = false;
    f.app = app::NewVeltoApp(options);
    f.app->setUsername("bench");
    app::InstallMainWindow(*f.app);
  }
  if (f.contacts != contacts) {
    // Only the missing contacts are added: from -1 to 500 inserts contact0 to contact499, and a
    // later 800 would start at contact500.
    for (int i = f.contacts < 0 ? 0 : f.contacts; i < contacts; ++i) {
      const std::string name = "contact" + std::to_string(i);
      store::InsertContact(f.app->session().db(), name);
      store::UpdateAvailability(f.app->session().db(), name, i % 4);
    }
    f.contacts = contacts;
  }
  return f;
}

void BM_MainWindowFirstPaint(benchmark::State& state) {
  Fixture& f = fixture(int(state.range(0)));
  double totalMs = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    app::ShowMainWindow(*f.app);
    auto* list = qobject_cast<QAbstractItemView*>(f.app->Main.contactList.data());
    PaintProbe probe;
    list->viewport()->installEventFilter(&probe);
    while (!probe.painted) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    // Manual time is given in seconds: 250 ms is passed as 0.25. The teardown below comes after
    // the reading and is not counted.
    state.SetIterationTime(ms / 1000.0);
    totalMs += ms;
    list->viewport()->removeEventFilter(&probe);
    delete f.app->Main.window.data();
    // With no event loop running, processEvents leaves deleteLater objects pending; this destroys
    // them before the next window is built.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  const double mean = totalMs / double(state.iterations());
  state.counters["first_paint_ms"] = mean;
  std::printf("main window first paint with %lld contacts: %.2f ms\n",
              static_cast<long long>(state.range(0)), mean);
}
BENCHMARK(BM_MainWindowFirstPaint)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
