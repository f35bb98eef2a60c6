/*
 * Shows a notification over the session bus and turns to the tray when the bus or the call fails.
 * notify() only posts; the bus work and the markupKnown_ cache stay on the UI thread. The first
 * notification also asks the server for its capabilities, which decides how the body is written.
 */
#include "app/desktop_notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/on_ui.hpp"

namespace velto::app {

namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
}  // namespace

void DesktopNotifier::notify(const QString& title, const QString& body) {
  onUi(context_.get(), [this, title, body] { notifyOnUi(title, body); });
}

void DesktopNotifier::notifyOnUi(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    fallback(title, body);
    return;
  }
  if (markupKnown_ < 0) {
    // Servers that render markup would interpret peer text; escape for those only, so plain
    // servers do not show entities. Asked once, on first use.
    QDBusMessage caps =
        QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
    // Blocks the UI thread for at most 1000 ms, which is why the answer is cached.
    QDBusMessage reply = bus.call(caps, QDBus::Block, 1000);
    markupKnown_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                           reply.arguments().first().toStringList().contains("body-markup")
                       ? 1
                       : 0;
  }
  QString shownBody = markupKnown_ == 1 ? body.toHtmlEscaped() : body;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
  // The argument order and types are fixed by the Notify method. The 0 means no earlier
  // notification is replaced, and -1 leaves the display time to the server.
  call << QString("Velto") << uint(0) << QString() << title << shownBody << QStringList()
       << QVariantMap() << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this, watcher, title, body] {
    // The fallback gets the original body, not the escaped one. The watcher is deleted later
    // because it is still emitting finished.
    if (watcher->isError()) fallback(title, body);
    watcher->deleteLater();
  });
}

void DesktopNotifier::fallback(const QString& title, const QString& body) {
  // Does nothing when there is no tray icon or the platform tray cannot show messages.
  if (tray_ != nullptr && QSystemTrayIcon::supportsMessages()) tray_->showMessage(title, body);
}

}  // namespace velto::app
