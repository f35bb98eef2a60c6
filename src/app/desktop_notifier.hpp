#pragma once
// Desktop notifications through the freedesktop notification service, with the tray's balloon
// as fallback when no such service answers. Safe to call from any thread.
#include <QObject>
#include <QString>
#include <memory>

class QSystemTrayIcon;

namespace velto::app {

class DesktopNotifier {
 public:
  // The tray icon, when there is one, serves as fallback; it must outlive the notifier.
  void setTrayFallback(QSystemTrayIcon* tray) { tray_ = tray; }
  // Title and body are shown as plain text, whatever the sender put in them.
  void notify(const QString& title, const QString& body);

 private:
  void notifyOnUi(const QString& title, const QString& body);
  void fallback(const QString& title, const QString& body);

  // Receives the posts of notify; pending ones are dropped with the notifier.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
  QSystemTrayIcon* tray_ = nullptr;
  int markupKnown_ = -1;  // -1 unknown, 0 plain-text server, 1 server renders body markup
};

}  // namespace velto::app
