#pragma once
// The "Options" content: four tabs (server and sound, microphone, mesh privacy, the watchdog's
// network scan) above a "Save" button.
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

namespace velto::ui {

// The source of the health report. The audit takes seconds, so it answers later: done runs on
// the UI thread with the report's Markdown text.
struct DiagnosticsSource {
  std::function<void(std::function<void(const QString& report)> done)> GetDiagnosticSummaries;
};

struct SettingsProps {
  QString ServerAddr;
  bool SoundEnabled = true;
  std::function<void(const QString& server, bool soundEnabled)> OnSave;
  // A microphone the user picked: a device identifier, or "System Default".
  std::function<void(const QString& device)> OnAudioChange;
  DiagnosticsSource Sentinel;
  // Asked once as the dialog is built; done gets the capture devices' identifiers on the UI
  // thread, in the sound server's order.
  std::function<void(std::function<void(const QStringList& devices)> done)> ListMicrophones;
  // The microphone chosen before; empty or not listed shows "System Default".
  QString Microphone;
  // Echo cancellation and noise suppression of calls; a change applies to the next call.
  bool EchoCancellation = true;
  std::function<void(bool on)> OnEchoCancellationChange;
  // "Test Audio" with the selected device; done gets the peak level 0..1, or an error text, on
  // the UI thread.
  std::function<void(const QString& device,
                     std::function<void(double peak, const QString& error)> done)>
      OnTestAudio;
  // The mesh switches of the Privacy tab, saved with "Save"; both off unless the user turns
  // them on.
  bool MeshDhtServer = false;
  bool MeshPublicName = false;
  std::function<void(bool dhtServer, bool publicName)> OnSaveMesh;
};

inline constexpr const char* kSystemDefaultMicrophone = "System Default";

// Object names for tests and the window logic: "settingsServer", "settingsSound",
// "settingsMicrophone", "settingsTestAudio", "settingsMicLevel", "settingsScan",
// "settingsScanBusy", "settingsReport", "settingsSave", "settingsDhtServer",
// "settingsPublicName", "settingsEchoCancellation".
QWidget* NewSettingsDialog(SettingsProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
