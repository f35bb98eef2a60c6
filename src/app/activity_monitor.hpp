#pragma once
// Counts key presses, clicks, wheel turns and pointer moves in any window as user activity, so
// the idle presence loop can tell "Away" from "Online".
#include <QObject>

#include "core/idle_presence.hpp"

namespace velto::app {

class ActivityMonitor : public QObject {
 public:
  explicit ActivityMonitor(PresenceState& state, QObject* parent = nullptr)
      : QObject(parent), state_(state) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PresenceState& state_;
  qint64 lastTouchMs_ = 0;
};

}  // namespace velto::app
