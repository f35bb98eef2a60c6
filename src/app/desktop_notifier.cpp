/*
 * Queues each notification on a serial lane, where it makes blocking D-Bus calls and hands the
 * text to the tray if they fail. A counter shared by callers and lane bounds the queue.
 */
#include "app/desktop_notifier.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "app/on_ui.hpp"

namespace velto::app {

namespace {
const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
constexpr int kCapabilitiesTimeoutMs = 1000;
constexpr int kNotifyTimeoutMs = 3000;
}  // namespace

void DesktopNotifier::notify(const QString& title, const QString& body) {
  if (!lane_) return;
  // fetch_add returns the count before this call, so 16 are admitted and the 17th takes its
  // increment back. The one being sent still counts.
  if (waiting_.fetch_add(1) >= kMaxWaiting) {
    --waiting_;
    return;
  }
  lane_->post([this, title, body] {
    send(title, body);
    --waiting_;
  });
}

void DesktopNotifier::send(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  bool shown = bus.isConnected();
  if (shown && markupKnown_ < 0) {
    // Servers that render markup would interpret peer text; escape for those only, so plain
    // servers do not show entities. Asked once, on first use.
    QDBusMessage caps =
        QDBusMessage::createMethodCall(kService, kPath, kService, "GetCapabilities");
    QDBusMessage reply = bus.call(caps, QDBus::Block, kCapabilitiesTimeoutMs);
    // A failed or empty reply also stores 0, so the question is not repeated.
    markupKnown_ = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                           reply.arguments().first().toStringList().contains("body-markup")
                       ? 1
                       : 0;
  }
  if (shown) {
    QString shownBody = markupKnown_ == 1 ? body.toHtmlEscaped() : body;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Notify");
    // D-Bus matches argument types exactly, hence the explicit uint and int; -1 leaves the display
    // time to the server.
    call << QString("Velto") << uint(0) << QString() << title << shownBody << QStringList()
         << QVariantMap() << int(-1);
    shown = bus.call(call, QDBus::Block, kNotifyTimeoutMs).type() == QDBusMessage::ReplyMessage;
  }
  // Widgets belong to the UI thread, so the lane only posts the fallback.
  if (!shown) onUi(context_.get(), [this, title, body] { fallback(title, body); });
}

void DesktopNotifier::fallback(const QString& title, const QString& body) {
  if (tray_ != nullptr && QSystemTrayIcon::supportsMessages()) tray_->showMessage(title, body);
}

}  // namespace velto::app
