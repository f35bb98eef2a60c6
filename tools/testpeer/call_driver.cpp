/*
 * Turns test commands into clicks on the call windows and reports what those windows show. The
 * first install_calls creates the call flow and keeps it in flow_; until then handle declines the
 * ui_ commands and describe adds nothing. When handle returns true it has already called reply;
 * when it returns false it has not, so the caller can offer the command elsewhere. Buttons are
 * found by label or accessible name, so rewording one in the windows makes its command answer ok
 * false.
 */
#include "call_driver.hpp"

#include <QApplication>
#include <QJsonArray>
#include <QPushButton>
#include <QWidget>
#include <cstdlib>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/call_windows.hpp"

namespace velto::testpeer {

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0
// ms, not the fallback, because atoll returns 0 for it.
std::chrono::milliseconds envMs(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

// Hidden windows are passed over; a null result is fine for press, which answers false for it.
QWidget* windowTitled(const QString& accessibleName) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->accessibleName() == accessibleName) return w;
  return nullptr;
}

// True means a matching button was found, not that it acted: click() does nothing on a disabled
// button.
bool press(QWidget* window, const QString& text) {
  if (window == nullptr) return false;
  for (auto* b : window->findChildren<QPushButton*>())
    if (b->text() == text || b->accessibleName() == text) {
      b->click();
      // Return at once: the click's handlers may have changed or deleted the window's buttons, so
      // the list must not be walked further.
      return true;
    }
  return false;
}

}  // namespace

bool CallDriver::handle(const QString& cmd, const QJsonObject& c, const Reply& reply) {
  const std::string peer = (c.contains("peer") ? c["peer"] : c["from"]).toString().toStdString();
  const QString qpeer = QString::fromStdString(peer);
  if (cmd == "install_calls") {
    // A repeated install_calls keeps the first flow and its options, and still answers ok.
    if (!flow_) {
      app::CallFlowOptions options;
      options.media.mediaTimeout = envMs("VELTO_TEST_MEDIA_TIMEOUT_MS", options.media.mediaTimeout);
      options.echoGreeting = envMs("VELTO_TEST_ECHO_GREETING_MS", options.echoGreeting);
      options.echoRecording = envMs("VELTO_TEST_ECHO_RECORD_MS", options.echoRecording);
      // The scenarios speak in steady tones, which noise suppression removes as noise.
      options.media.noiseSuppression = false;
      // No camera on test machines: a test pattern stands in.
      if (const char* camera = std::getenv("VELTO_TEST_CAMERA")) options.camera.source = camera;
      flow_ = app::InstallCallWindows(app_, options);
    }
    reply(QJsonObject{{"ok", true}});
    return true;
  }
  if (!cmd.startsWith("ui_") || !flow_) return false;
  if (cmd == "ui_call") {
    // Here ok means only that the command was taken; whether a call began shows in state.
    if (app_.Shell.startCall) app_.Shell.startCall(peer);
    reply(QJsonObject{{"ok", true}});
  } else if (cmd == "ui_answer_call" || cmd == "ui_reject_call") {
    QWidget* ringing = windowTitled("Incoming call from " + qpeer);
    reply(QJsonObject{{"ok", press(ringing, cmd == "ui_answer_call" ? "Answer" : "Reject")}});
  } else if (cmd == "ui_mute") {
    auto it = app_.CallWindows.find(peer);
    bool ok = it != app_.CallWindows.end() && it->second && press(it->second, "Mute");
    reply(QJsonObject{{"ok", ok}});
  } else if (cmd == "ui_video") {
    // The call window's Video button, by what it says it does.
    auto it = app_.CallWindows.find(peer);
    // The || stops after a successful press. Once "Start Video" is clicked, the label may become
    // "Stop Video", and a second press would undo the first.
    bool ok = it != app_.CallWindows.end() && it->second &&
              (press(it->second, "Start Video") || press(it->second, "Stop Video"));
    reply(QJsonObject{{"ok", ok}});
  } else if (cmd == "ui_end_call") {
    auto it = app_.CallWindows.find(peer);
    bool ok = it != app_.CallWindows.end() && it->second && press(it->second, "End Call");
    reply(QJsonObject{{"ok", ok}});
  } else if (cmd == "ui_close_call") {
    auto it = app_.CallWindows.find(peer);
    bool ok = it != app_.CallWindows.end() && it->second;
    // close() goes through the window's close event, as its close control does.
    if (ok) it->second->close();
    reply(QJsonObject{{"ok", ok}});
  } else if (cmd == "ui_echo") {
    if (app_.Shell.startEchoTest) app_.Shell.startEchoTest();
    reply(QJsonObject{{"ok", true}});
  } else {
    return false;
  }
  return true;
}

void CallDriver::describe(QJsonObject& state) const {
  if (!flow_) return;
  QJsonObject calls;
  for (const auto& [peer, window] : flow_->Windows()) {
    if (!window) continue;
    QString mute, video;
    for (auto* b : window->findChildren<QPushButton*>()) {
      // The mute button is found by its accessible name, so its text can be reported as it
      // changes. The video button is found by its ending, which fits both "Start Video" and "Stop
      // Video".
      if (b->accessibleName() == "Mute") mute = b->text();
      if (b->text().endsWith(" Video")) video = b->text();
    }
    calls[QString::fromStdString(peer)] = QJsonObject{
        {"title", window->windowTitle()},
        {"status", QString::fromStdString(flow_->StatusText(peer))},
        {"duration", QString::fromStdString(flow_->DurationText(peer))},
        {"mute", mute},
        {"video", video},
        {"camera", flow_->CameraOn(peer)},
        {"session", flow_->Calls().HasSession(peer)},
    };
  }
  state["calls"] = calls;
  QJsonArray ringing;
  for (const auto& p : flow_->Ringing()) ringing.append(QString::fromStdString(p));
  state["ringing"] = ringing;
  state["echo_status"] = QString::fromStdString(flow_->EchoStatus());
}

}  // namespace velto::testpeer
