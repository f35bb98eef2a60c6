#include "app/activity_monitor.hpp"

#include <QDateTime>
#include <QEvent>

namespace velto::app {

bool ActivityMonitor::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin: {
      // Pointer moves arrive in bursts; a second's resolution is plenty for a 300 s limit.
      qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
      if (nowMs - lastTouchMs_ >= 1000) {
        lastTouchMs_ = nowMs;
        state_.touch(PresenceState::Clock::now());
      }
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velto::app
