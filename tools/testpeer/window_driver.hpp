#pragma once
// The windows mode of velto-testpeer: installs the window modules the way the real client does
// and drives the real widgets (found by object name, placeholder or button text) with synthetic
// input. Every command answers once the windows show its outcome; waits poll on the event loop,
// so the command loop never blocks.
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace velto::app {
class VeltoApp;
}

namespace velto::testpeer {

class NotificationSpy;

class WindowDriver {
 public:
  using Reply = std::function<void(QJsonObject)>;

  explicit WindowDriver(app::VeltoApp& app);
  ~WindowDriver();

  // True when cmd is one of this mode's commands (it then answers through reply).
  bool handle(const QString& cmd, const QJsonObject& c, const Reply& reply);
  // Visible windows, message boxes and the desktop notifications sent so far.
  void describe(QJsonObject& state) const;
  bool installed() const { return installed_; }

 private:
  void install();

  app::VeltoApp& app_;
  bool installed_ = false;
  std::string updateEndpoint_;
  std::unique_ptr<NotificationSpy> spy_;
};

}  // namespace velto::testpeer
