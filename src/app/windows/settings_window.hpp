#pragma once
// The "Options" window: the server address, sounds, the mesh switches, the microphone with its
// level test, echo cancellation and the network diagnostics.
#include <QPointer>
#include <functional>
#include <string>

#include "app/windows/open_windows.hpp"

class QWidget;

namespace velto::app {

// What the window shows when it opens.
struct SettingsValues {
  std::string server;
  bool soundEnabled = true;
  bool meshDhtServer = false;
  bool meshPublicName = false;
  std::string microphone;  // empty: the system's default
  bool echoCancellation = true;
};

// What the settings window reaches. Built by the application (app/window_contexts.hpp).
struct SettingsWindowContext {
  WindowRegistry& windows;
  std::function<QWidget*()> mainWindow;  // the "saved" notice opens over it
  std::function<SettingsValues()> current;
  std::function<void(const std::string& server, bool soundEnabled)> save;
  std::function<void(bool dhtServer, bool publicName)> saveMesh;
  // True when calls will record from another device.
  std::function<bool(const std::string& device)> chooseMicrophone;
  std::function<void(bool on)> chooseEchoCancellation;
  // The network report; waits for the STUN audit, so it runs in the background.
  std::function<std::string()> diagnosticReport;
  std::function<void(std::function<void()>)> runInBackground;
  // Runs fn on the UI thread later; dropped once the application is gone.
  std::function<void(std::function<void()>)> postToUi;
  std::function<void(const std::string& file)> playSound;
};

// Opens the settings window, or brings the open one to the front.
void showSettingsWindow(const SettingsWindowContext& context);

}  // namespace velto::app
