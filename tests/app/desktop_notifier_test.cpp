// Desktop notifications against a notification service of the test's own, on a private session
// bus (a real dbus-daemon) and answering slowly: the UI thread keeps turning meanwhile, the
// body is escaped only for a server that renders markup, and a flood waits in a bounded line.
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/desktop_notifier.hpp"
#include "child_process.hpp"
#include "core/executor.hpp"

using namespace velto;

namespace {

// The service, served on a connection and a thread of its own.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  std::atomic<int> delayMs{0};
  std::atomic<bool> markup{false};

  QStringList bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 public slots:
  QStringList GetCapabilities() {
    QThread::msleep(delayMs);
    return markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
  }
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int) {
    QThread::msleep(delayMs);
    std::lock_guard<std::mutex> lock(mu_);
    bodies_ << summary + ": " + body;
    return uint(bodies_.size());
  }

 private:
  std::mutex mu_;
  QStringList bodies_;
};

}  // namespace

class DesktopNotifierTest : public QObject {
  Q_OBJECT

  QThread serverThread_;
  FakeNotifications* server_ = nullptr;

 private slots:
  void initTestCase() {
    server_ = new FakeNotifications;
    server_->moveToThread(&serverThread_);
    serverThread_.start();
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "server");
    QVERIFY(bus.isConnected());
    QVERIFY(bus.registerObject("/org/freedesktop/Notifications", server_,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService("org.freedesktop.Notifications"));
  }

  void cleanupTestCase() {
    QDBusConnection::disconnectFromBus("server");
    serverThread_.quit();
    serverThread_.wait();
    delete server_;
  }

  void theUiThreadKeepsTurningWhileTheServerIsSlow_data() {
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("shown");
    QTest::newRow("server renders markup") << true << "Hi: &lt;b&gt;bold&lt;/b&gt; &amp; co";
    QTest::newRow("plain-text server") << false << "Hi: <b>bold</b> & co";
  }

  void theUiThreadKeepsTurningWhileTheServerIsSlow() {
    QFETCH(bool, markup);
    QFETCH(QString, shown);
    server_->markup = markup;
    server_->delayMs = 900;  // each call; the capabilities are asked first
    app::DesktopNotifier notifier;
    app::Executor executor;  // stops before the notifier goes
    notifier.setExecutor(executor);
    const int before = int(server_->bodies().size());

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longestGap = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, [&] {
      longestGap = std::max(longestGap, clock.elapsed() - last);
      last = clock.elapsed();
    });
    tick.start(10);
    notifier.notify("Hi", "<b>bold</b> & co");
    QTRY_COMPARE_WITH_TIMEOUT(int(server_->bodies().size()), before + 1, 10000);
    QCOMPARE(server_->bodies().last(), shown);
    QVERIFY2(longestGap < 450,
             qPrintable(QString("the loop stood still for %1 ms").arg(longestGap)));
  }

  void aFloodWaitsInABoundedLine() {
    server_->markup = false;
    server_->delayMs = 50;
    app::DesktopNotifier notifier;
    app::Executor executor;
    notifier.setExecutor(executor);
    const int before = int(server_->bodies().size());
    for (int i = 0; i < 100; ++i) notifier.notify("Flood", QString::number(i));
    // The first ones, in order; the rest were dropped rather than queued.
    const int expected = app::DesktopNotifier::kMaxWaiting;
    QTRY_COMPARE_WITH_TIMEOUT(int(server_->bodies().size()), before + expected, 10000);
    QTest::qWait(200);
    const QStringList got = server_->bodies().mid(before);
    QCOMPARE(int(got.size()), expected);
    for (int i = 0; i < expected; ++i) QCOMPARE(got[i], "Flood: " + QString::number(i));
  }
};

// A private session bus for this test alone, gone with it.
int main(int argc, char** argv) {
  int out[2];
  if (pipe(out) != 0) return 1;
  std::string error;
  const pid_t bus =
      testing::SpawnChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                          {}, {-1, out[1], -1}, error);
  ::close(out[1]);
  if (bus < 0) {
    std::fprintf(stderr, "dbus-daemon: %s\n", error.c_str());
    return 1;
  }
  std::string address;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  if (address.empty()) return 1;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  DesktopNotifierTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "desktop_notifier_test.moc"
