/*
 * Opens the single options window and connects its controls to the application's callbacks. Slow
 * work, namely the diagnostics, the microphone list and the level test, goes to runInBackground
 * and returns through postToUi, where the result is dropped if the window has closed. One shared
 * copy of the context serves the dialog and the jobs, so a job can finish after the window is
 * gone.
 */
#include "app/windows/settings_window.hpp"

#include <memory>

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>

#include "app/windows/open_windows.hpp"
#include "common/log.hpp"
#include "media/audio/audio_devices.hpp"
#include "ui/settings/settings_dialog.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

namespace {

constexpr const char* kWindowKey = "settings";
// The limit passed to the device listing, which runs in the background so the wait does not hold
// up the window.
constexpr std::chrono::milliseconds kDeviceListWait{1500};
constexpr std::chrono::milliseconds kLevelSample{1500};

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// The results go back to the window only while it is open: the dialog's callbacks belong to it.
using Context = std::shared_ptr<const SettingsWindowContext>;

ui::DiagnosticsSource diagnostics(const Context& c, QPointer<QWidget> window) {
  ui::DiagnosticsSource source;
  source.GetDiagnosticSummaries = [c, window](std::function<void(const QString&)> done) {
    // The audit waits for a STUN reply for seconds; the window stays responsive meanwhile.
    c->runInBackground([c, window, done = std::move(done)] {
      std::string report = c->diagnosticReport ? c->diagnosticReport() : std::string();
      c->postToUi([window, done, report = std::move(report)] {
        // The check is made on the UI thread, where the window is also destroyed, so it cannot
        // disappear between the test and done.
        if (window != nullptr) done(text(report));
      });
    });
  };
  return source;
}

void listMicrophones(const Context& c, QPointer<QWidget> window,
                     std::function<void(const QStringList&)> done) {
  c->runInBackground([c, window, done = std::move(done)] {
    audio::CaptureDeviceList list = audio::ListCaptureDevices(kDeviceListWait);
    // An error is only logged. The dialog still gets the devices that were found, possibly none,
    // so its request is answered.
    if (!list.error.empty()) Logf("[audio] %s", list.error.c_str());
    QStringList names;
    for (const audio::CaptureDevice& d : list.devices) names << text(d.name);
    c->postToUi([window, done, names] {
      if (window != nullptr) done(names);
    });
  });
}

void testAudio(const Context& c, QPointer<QWidget> window, const QString& device,
               std::function<void(double, const QString&)> done) {
  std::string source = device.toStdString();
  // The dialog's entry for the system default is a label, not a device name; an empty source
  // stands for the default.
  if (source == ui::kSystemDefaultMicrophone) source.clear();
  // The sound is requested before the measurement is queued, and from the UI thread.
  if (c->playSound) c->playSound("Beep.wav");
  c->runInBackground([c, window, source, done = std::move(done)] {
    audio::InputLevel level = audio::MeasureInputLevel(source, kLevelSample);
    // Peak and error travel together, so the dialog hears of a failed measurement through the same
    // callback.
    c->postToUi([window, done, level] {
      if (window != nullptr) done(level.peak, text(level.error));
    });
  });
}

}  // namespace

void showSettingsWindow(const SettingsWindowContext& context) {
  if (RaiseOpenWindow(context.windows, kWindowKey)) return;
  // The callbacks outlive this call, and a background job may outlive the window, so they share
  // ownership of this copy. The registry inside is still a reference and must outlive them.
  const auto c = std::make_shared<const SettingsWindowContext>(context);

  auto* window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Options"));
  window->resize(500, 400);
  RegisterOpenWindow(c->windows, kWindowKey, window);

  // A snapshot for filling the controls; later changes elsewhere do not reach an open window.
  const SettingsValues now = c->current ? c->current() : SettingsValues{};
  ui::SettingsProps props;
  props.ServerAddr = text(now.server);
  props.SoundEnabled = now.soundEnabled;
  props.MeshDhtServer = now.meshDhtServer;
  props.MeshPublicName = now.meshPublicName;
  props.OnSaveMesh = [c](bool dhtServer, bool publicName) {
    if (c->saveMesh) c->saveMesh(dhtServer, publicName);
  };
  QPointer<QWidget> alive(window);
  props.OnSave = [c, alive](const QString& server, bool sound) {
    // Only the server and the sound switch are saved here; the mesh switches, microphone and echo
    // cancellation have callbacks of their own.
    if (c->save) c->save(server.toStdString(), sound);
    if (alive != nullptr) alive->close();
    // The options window is closing by now, so the notice opens over the main window, or without a
    // parent when none is given.
    ui::ShowMessageDialog(c->mainWindow ? c->mainWindow() : nullptr, QMessageBox::Information,
                          QStringLiteral("Settings"),
                          QStringLiteral("Settings saved successfully."));
  };
  props.OnAudioChange = [c](const QString& device) {
    const std::string chosen = device.toStdString();
    // Logged only when the callback reports a real change of device.
    if (c->chooseMicrophone && c->chooseMicrophone(chosen))
      Logf("[Audio] Switched to device: %s", chosen.c_str());
  };
  props.Sentinel = diagnostics(c, alive);
  props.ListMicrophones = [c, alive](std::function<void(const QStringList&)> done) {
    listMicrophones(c, alive, std::move(done));
  };
  props.Microphone = text(now.microphone);
  props.EchoCancellation = now.echoCancellation;
  props.OnEchoCancellationChange = [c](bool on) {
    if (c->chooseEchoCancellation) c->chooseEchoCancellation(on);
  };
  props.OnTestAudio = [c, alive](const QString& device,
                                 std::function<void(double, const QString&)> done) {
    testAudio(c, alive, device, std::move(done));
  };

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ui::NewSettingsDialog(std::move(props), window));
  window->show();
}

}  // namespace velto::app
