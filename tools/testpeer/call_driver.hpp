#pragma once
// velto-testpeer's calls mode: install_calls installs the call windows as the client's entry
// point does; the commands then press the real buttons of the call windows:
//   ui_call {peer}          the conversation's call button
//   ui_answer_call {from}   "Answer" in the incoming-call window; ui_reject_call {from}: "Reject"
//   ui_mute {peer}          "Mute"/"Unmute" in the call window
//   ui_end_call {peer}      "End Call";  ui_close_call {peer}: the window's close control
//   ui_echo                 opens the echo conversation
// state then holds "calls" (per peer: status, duration, mute label, session state), "ringing"
// and "echo_status".
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

namespace velto::app {
class VeltoApp;
class CallFlow;
}  // namespace velto::app

namespace velto::testpeer {

class CallDriver {
 public:
  using Reply = std::function<void(QJsonObject)>;
  explicit CallDriver(app::VeltoApp& app) : app_(app) {}
  bool handle(const QString& cmd, const QJsonObject& c, const Reply& reply);
  void describe(QJsonObject& state) const;
  std::shared_ptr<app::CallFlow> flow() const { return flow_; }

 private:
  app::VeltoApp& app_;
  std::shared_ptr<app::CallFlow> flow_;
};

}  // namespace velto::testpeer
