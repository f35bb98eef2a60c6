// A conversation with 10,000 and with 100,000 messages in a real main.db: time to open its
// window and paint it, and time from a received "msg" to its bubble painted.
//   chat_open_bench [runs=5]
#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "store/messages.hpp"
#include "ui/bubbles/message_bubble.hpp"

using namespace velto;

namespace {

// Notes when a bubble paints for the first time.
class PaintProbe : public QObject {
 public:
  bool eventFilter(QObject* o, QEvent* e) override {
    // The newest bubble is the only one not marked as seen.
    if (e->type() == QEvent::Paint && !painted && dynamic_cast<ui::MessageBubble*>(o) &&
        o->property("seen").isNull())
      painted = true;
    return false;
  }
  bool painted = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  QTemporaryDir dir;
  app::AppOptions o;
  o.dataDir = dir.path().toStdString();
  o.withTray = false;
  auto a = app::NewVeltoApp(o);
  if (!a) return 1;
  a->setUsername("ann");
  // Each conversation shares the file with the others, as it would on a user's machine.
  const struct {
    const char* peer;
    int messages;
  } conversations[] = {{"bob", 10'000}, {"cara", 100'000}};
  a->session().db().Run("BEGIN");
  for (const auto& c : conversations)
    for (int i = 0; i < c.messages; ++i)
      store::InsertMessage(a->session().db(), c.peer, i % 3 ? c.peer : "ann",
                           "message number " + std::to_string(i) + " (smile)", 1'700'000'000 + i);
  a->session().db().Run("COMMIT");

  app::ChatWindowOptions options;
  options.send = [](protocol::VuruzMessage) {};
  PaintProbe probe;
  qApp->installEventFilter(&probe);
  for (const auto& c : conversations) {
    std::vector<double> openMs, bubbleMs;
    for (int r = 0; r < runs; ++r) {
      QElapsedTimer t;
      t.start();
      app::handleChatWindowOpen(app::MakeChatWindowContext(*a), c.peer, options);
      QWidget* window = a->OpenWindows[c.peer];
      // Shown and painted once by the window system.
      while (!window->windowHandle() || !window->windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      window->repaint();
      openMs.push_back(t.nsecsElapsed() / 1e6);

      for (int k = 0; k < 20; ++k) {
        protocol::VuruzMessage m;
        m.Type = "msg";
        m.Sender = c.peer;
        m.Recipient = "ann";
        m.Body = "fresh " + std::to_string(k);
        for (auto* bubble : window->findChildren<ui::MessageBubble*>())
          bubble->setProperty("seen", true);
        probe.painted = false;
        QElapsedTimer b;
        b.start();
        a->HandleIncomingMessage(m);
        while (!probe.painted && b.elapsed() < 2000) {
          QCoreApplication::processEvents();
        }
        bubbleMs.push_back(b.nsecsElapsed() / 1e6);
      }
      window->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::printf("open %7d-message conversation and paint   median %8.2f ms  (runs=%d)\n",
                c.messages, median(openMs), runs);
    std::printf("received msg to its bubble painted (%7d)  median %8.2f ms  (n=%zu)\n", c.messages,
                median(bubbleMs), bubbleMs.size());
  }
  return 0;
}
