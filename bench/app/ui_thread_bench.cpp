// How busy the UI thread is while messages pour in: 1,000 "msg" envelopes from 50 contacts
// within 10 s, handed to the dispatcher from a thread of their own the way the server link's
// read task hands them, into a real main.db with some history, while the main window and a few
// conversations (one in the content area, the others in windows of their own) are shown on the
// offscreen platform. Prints the share of wall time the UI thread spent delivering events and
// the share it spent on the CPU.
//   ui_thread_bench [messages=1000] [seconds=10] [contacts=50]
#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/main_window.hpp"
#include "core/message_service.hpp"
#include "media/audio/sound_cues.hpp"
#include "store/contacts.hpp"
#include "store/messages.hpp"

using namespace velto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHistoryPerContact = 200;
constexpr int kOpenConversations = 5;
// After the last envelope, what is still queued for the UI thread is counted too.
constexpr std::chrono::seconds kTail{1};

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The time the UI thread spends delivering events (posted calls, timers, paints, sockets),
// outermost deliveries only, summed. It is the application object itself, made before the
// client's, so everything the client posts passes through it.
class MeteredApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0) {
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const Clock::time_point begin = Clock::now();
    const bool handled = QApplication::notify(receiver, event);
    if (counting_) busy_ += Clock::now() - begin;
    --depth_;
    return handled;
  }
  void start() {
    busy_ = {};
    counting_ = true;
  }
  Clock::duration stop() {
    counting_ = false;
    return busy_;
  }

 private:
  int depth_ = 0;
  bool counting_ = false;
  Clock::duration busy_{};
};

std::string contactName(int i) {
  return "contact" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int contacts = argc > 3 ? std::max(kOpenConversations, std::atoi(argv[3])) : 50;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // No session bus: notifications take the tray's fallback, which there is none of here.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-bench-no-bus", 0);

  static int qtArgc = 1;
  static char qtName[] = "ui_thread_bench";
  static char* qtArgv[] = {qtName, nullptr};
  MeteredApplication qt(qtArgc, qtArgv);
  QTemporaryDir dir;
  app::AppOptions options;
  options.dataDir = dir.path().toStdString();
  options.withTray = false;
  auto a = app::NewVeltoApp(options);
  if (!a) return 1;
  a->Sounds->SoundEnabled = false;
  a->setUsername("bench");

  a->session().db().Run("BEGIN");
  for (int c = 0; c < contacts; ++c) {
    const std::string name = contactName(c);
    store::InsertContact(a->session().db(), name);
    store::UpdateAvailability(a->session().db(), name, c % 4);
    for (int i = 0; i < kHistoryPerContact; ++i)
      store::InsertMessage(a->session().db(), name, i % 3 ? name : "bench",
                           "older message " + std::to_string(i), 1'700'000'000 + c * 1000 + i);
  }
  a->session().db().Run("COMMIT");

  app::InstallMainWindow(*a);
  app::ChatWindowOptions chatOptions;
  chatOptions.send = [](protocol::VuruzMessage) {};
  app::InstallChatWindows(*a, chatOptions);
  app::InstallHomeView(*a);
  app::ShowMainWindow(*a);
  app::handleChatOpen(app::MakeChatWindowContext(*a), contactName(0), chatOptions);
  for (int c = 1; c < kOpenConversations; ++c)
    app::handleChatWindowOpen(app::MakeChatWindowContext(*a), contactName(c), chatOptions);

  double cpuStart = 0;
  Clock::time_point wallStart;
  std::atomic<bool> fed{false};
  std::thread feeder;

  // Everything above settles first (first paints, deferred deletes).
  QTimer::singleShot(1000, [&] {
    cpuStart = threadCpuSeconds();
    wallStart = Clock::now();
    qt.start();
    feeder = std::thread([&] {
      const auto gap = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(seconds) / messages));
      const Clock::time_point begin = Clock::now();
      for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_until(begin + gap * i);
        protocol::VuruzMessage m;
        m.Type = "msg";
        m.Sender = contactName(i % contacts);
        m.Recipient = "bench";
        m.Body = "incoming message number " + std::to_string(i) + " with a little text";
        m.ID = app::NewMessageId();
        a->HandleIncomingMessage(std::move(m));
      }
      fed = true;
      // Behind everything the dispatcher posted: runs once those ran.
      a->postToUi([&] {
        const Clock::time_point end =
            std::max(Clock::now(), begin + std::chrono::seconds(seconds) + kTail);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        QTimer::singleShot(wait, [] { QCoreApplication::quit(); });
      });
    });
  });
  a->App->exec();
  const Clock::duration busy = qt.stop();
  const double cpu = threadCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
  feeder.join();

  const double inEvents = std::chrono::duration<double>(busy).count();
  std::printf("%d messages from %d contacts in %d s, %d conversations open, %d history rows each\n",
              messages, contacts, seconds, kOpenConversations, kHistoryPerContact);
  std::printf("UI thread in events %7.3f s of %7.3f s wall   %5.1f %%\n", inEvents, wall,
              100.0 * inEvents / wall);
  std::printf("UI thread on CPU    %7.3f s of %7.3f s wall   %5.1f %%\n", cpu, wall,
              100.0 * cpu / wall);
  std::fflush(stdout);
  // The application object leaves process-wide state behind; its teardown is not measured.
  a.reset();
  return fed ? 0 : 1;
}
