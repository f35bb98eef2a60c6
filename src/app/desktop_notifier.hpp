#pragma once
// Desktop notifications through the freedesktop notification service, with the tray's balloon
// as fallback when no such service answers. Safe to call from any thread. The D-Bus calls run
// one after another on the executor, never on the UI thread; only the tray's fallback is posted
// back to it.
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

#include "core/serial_tasks.hpp"

class QSystemTrayIcon;

namespace velto::app {

class Executor;

class DesktopNotifier {
 public:
  // Past this many notifications still waiting for the bus, new ones are dropped: a flood of
  // messages is one pile of notices, not a queue that grows.
  static constexpr int kMaxWaiting = 16;

  // Where the calls run; until it is set, notifications are dropped. The executor must outlive
  // the notifier's last call (it is stopped before the notifier goes).
  void setExecutor(Executor& executor) { lane_ = std::make_unique<SerialTasks>(executor); }
  // The tray icon, when there is one, serves as fallback; it must outlive the notifier.
  void setTrayFallback(QSystemTrayIcon* tray) { tray_ = tray; }
  // Title and body are shown as plain text, whatever the sender put in them.
  void notify(const QString& title, const QString& body);

 private:
  // On the lane: the bus's capabilities once, then the notification; blocking, with timeouts.
  void send(const QString& title, const QString& body);
  void fallback(const QString& title, const QString& body);

  // Receives the fallbacks posted back; pending ones are dropped with the notifier.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
  std::unique_ptr<SerialTasks> lane_;
  std::atomic<int> waiting_{0};
  QSystemTrayIcon* tray_ = nullptr;  // UI thread
  int markupKnown_ = -1;  // on the lane: -1 unknown, 0 plain-text server, 1 renders body markup
};

}  // namespace velto::app
