/*
 * Builds the "Options" window and carries out what the user chooses in it. Slow work, such as the
 * diagnostics, the device list and the level test, goes through runInBackground and comes back
 * through postToUi, where a QPointer to the window decides whether the dialog's callback may still
 * run. The microphone and echo cancellation choices are written at once on the caller's thread,
 * while the two save actions queue their writes with writeInBackground. InstallProfileAndSettings
 * puts this window and its neighbours behind the hooks of app.Shell.
 */
#include "app/settings_window.hpp"

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>

#include "app/about_windows.hpp"
#include "app/on_ui.hpp"
#include "app/open_windows.hpp"
#include "app/profile_window.hpp"
#include "app/update_check.hpp"
#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "media/audio/audio_devices.hpp"
#include "media/audio/sound_cues.hpp"
#include "sentinel/sentinel.hpp"
#include "store/settings.hpp"
#include "ui/settings/settings_dialog.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

namespace {

// RaiseOpenWindow and RegisterOpenWindow must be given the same key, or a second request would not
// find the window that is already open.
constexpr const char* kWindowKey = "settings";
constexpr std::string_view kMicrophoneKey = "microphone";
constexpr std::string_view kEchoCancellationKey = "echo_cancellation";
constexpr std::chrono::milliseconds kDeviceListWait{1500};
constexpr std::chrono::milliseconds kLevelSample{1500};

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// The results go back to the window only while it is open: the dialog's callbacks belong to it.
ui::DiagnosticsSource diagnostics(VeltoApp& app, QPointer<QWidget> window) {
  ui::DiagnosticsSource source;
  // Each closure keeps its own copy of the QPointer, which turns null when the window is
  // destroyed. The application is held by reference, so it has to outlive the tasks queued here.
  source.GetDiagnosticSummaries = [&app, window](std::function<void(const QString&)> done) {
    // The audit waits for a STUN reply for seconds; the window stays responsive meanwhile.
    app.runInBackground([&app, window, done = std::move(done)] {
      // Without a Sentinel the report is empty, but it is still delivered, so the dialog's
      // callback gets its answer either way.
      std::string report = app.Sentinel ? app.Sentinel->GetDiagnosticSummaries() : std::string();
      app.postToUi([window, done, report = std::move(report)] {
        // Tested on the UI thread, where widgets are destroyed, so the window cannot go between
        // the test and the call. The same test on the background thread would prove nothing by the
        // time the callback ran.
        if (window != nullptr) done(text(report));
      });
    });
  };
  return source;
}

void listMicrophones(VeltoApp& app, QPointer<QWidget> window,
                     std::function<void(const QStringList&)> done) {
  app.runInBackground([&app, window, done = std::move(done)] {
    audio::CaptureDeviceList list = audio::ListCaptureDevices(kDeviceListWait);
    // An error is only logged; whatever devices did come back, possibly none, still go to the
    // window.
    if (!list.error.empty()) Logf("[audio] %s", list.error.c_str());
    QStringList names;
    for (const audio::CaptureDevice& d : list.devices) names << text(d.name);
    app.postToUi([window, done, names] {
      if (window != nullptr) done(names);
    });
  });
}

void testAudio(VeltoApp& app, QPointer<QWidget> window, const QString& device,
               std::function<void(double, const QString&)> done) {
  std::string source = device.toStdString();
  // The selector's label for the default is not a source name, so it becomes the empty string that
  // stands for the default elsewhere too.
  if (source == ui::kSystemDefaultMicrophone) source.clear();
  app.PlaySound("Beep.wav");
  app.runInBackground([&app, window, source, done = std::move(done)] {
    audio::InputLevel level = audio::MeasureInputLevel(source, kLevelSample);
    app.postToUi([window, done, level] {
      // Unlike the device list, a failure here is not logged: its text goes to the window together
      // with the peak.
      if (window != nullptr) done(level.peak, text(level.error));
    });
  });
}

}  // namespace

// These two compare with what is stored before they write, so they read and write through the
// writer's connection, on the caller's thread: a choice made twice in quick succession must not
// compare with a write still waiting on the lane.
std::string ChosenMicrophone(VeltoApp& app) {
  return store::ReadSetting(*app.DB, kMicrophoneKey);
}

bool ChooseMicrophone(VeltoApp& app, const std::string& device) {
  // The label is turned into its stored form before the comparison. With an empty value stored,
  // picking "System Default" compares empty with empty, so nothing is written and the result is
  // false.
  const std::string source = device == ui::kSystemDefaultMicrophone ? std::string() : device;
  if (source == ChosenMicrophone(app)) return false;
  store::WriteSetting(*app.DB, kMicrophoneKey, source);
  return true;
}

bool EchoCancellationOn(VeltoApp& app) {
  // Only the exact text "0" means off; any other value, an empty one included, leaves echo
  // cancellation on.
  return store::ReadSetting(*app.DB, kEchoCancellationKey) != "0";
}

void ChooseEchoCancellation(VeltoApp& app, bool on) {
  // Choosing the current state again stops here, so neither the store nor the call service is
  // touched.
  if (on == EchoCancellationOn(app)) return;
  store::WriteSetting(*app.DB, kEchoCancellationKey, on ? "1" : "0");
  // The call service learns of the change at once. When there is none, only the stored value
  // changes.
  if (auto calls = app.callService()) calls->SetEchoCancellation(on);
  Logf("[Audio] Echo cancellation %s", on ? "on" : "off");
}

// The link and the sound player take the new values immediately, before the store has them. The
// closure copies its arguments because it may run after the caller's string is gone.
void SaveSettings(VeltoApp& app, const std::string& server, bool soundEnabled) {
  app.Link->setServerAddress(server);
  if (app.Sounds) app.Sounds->SoundEnabled = soundEnabled;
  app.writeInBackground([&app, server, soundEnabled] {
    store::WriteSetting(*app.DB, store::setting::kServerAddr, server);
    // The sound switch is stored in two spellings, one for each key: turning it off writes "false"
    // here and "0" under kNotifySounds. Writing the same spelling to both would change what
    // readers of one key find.
    store::WriteSetting(*app.DB, store::setting::kSoundEnabled, soundEnabled ? "true" : "false");
    // Sign-in offers "server" and start-up reads "notify_sounds": keep them in step, so the
    // choice holds after a restart.
    store::WriteSetting(*app.DB, store::setting::kServer, server);
    store::WriteSetting(*app.DB, store::setting::kNotifySounds, soundEnabled ? "1" : "0");
  });
}

void SaveMeshSettings(VeltoApp& app, bool dhtServer, bool publicName) {
  app.writeInBackground([&app, dhtServer, publicName] {
    store::WriteSetting(*app.DB, store::setting::kMeshDhtServer, dhtServer ? "1" : "0");
    // The public name switch lives under kMeshLegacySignal; showSettingsWindow reads it back from
    // the same key, so the two must change together.
    store::WriteSetting(*app.DB, store::setting::kMeshLegacySignal, publicName ? "1" : "0");
  });
}

void showSettingsWindow(VeltoApp& app) {
  if (RaiseOpenWindow(app, kWindowKey)) return;

  auto* window = new QWidget(nullptr, Qt::Window);
  // Deleting the window on close is what clears the QPointers held by the callbacks. If it were
  // merely hidden, late results would still be delivered to it.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Options"));
  window->resize(500, 400);
  RegisterOpenWindow(app, kWindowKey, window);

  ui::SettingsProps props;
  props.ServerAddr = text(app.serverAddress());
  // With no sound player the switch is shown as on.
  props.SoundEnabled = app.Sounds ? app.Sounds->SoundEnabled.load() : true;
  // The mesh switches count as on only when "1" is stored, the reverse of echo cancellation, which
  // is off only for "0".
  props.MeshDhtServer = store::ReadSetting(*app.ReadDB, store::setting::kMeshDhtServer) == "1";
  props.MeshPublicName = store::ReadSetting(*app.ReadDB, store::setting::kMeshLegacySignal) == "1";
  props.OnSaveMesh = [&app](bool dhtServer, bool publicName) {
    SaveMeshSettings(app, dhtServer, publicName);
  };
  QPointer<QWidget> alive(window);
  props.OnSave = [&app, alive](const QString& server, bool sound) {
    SaveSettings(app, server.toStdString(), sound);
    if (alive != nullptr) alive->close();
    // The message is given the main window, not this one, which has just been told to close.
    ui::ShowMessageDialog(app.MainWindow, QMessageBox::Information, QStringLiteral("Settings"),
                          QStringLiteral("Settings saved successfully."));
  };
  props.OnAudioChange = [&app](const QString& device) {
    const std::string chosen = device.toStdString();
    if (ChooseMicrophone(app, chosen)) Logf("[Audio] Switched to device: %s", chosen.c_str());
  };
  props.Sentinel = diagnostics(app, alive);
  props.ListMicrophones = [&app, alive](std::function<void(const QStringList&)> done) {
    listMicrophones(app, alive, std::move(done));
  };
  props.Microphone = text(ChosenMicrophone(app));
  props.EchoCancellation = EchoCancellationOn(app);
  props.OnEchoCancellationChange = [&app](bool on) { ChooseEchoCancellation(app, on); };
  props.OnTestAudio = [&app, alive](const QString& device,
                                    std::function<void(double, const QString&)> done) {
    testAudio(app, alive, device, std::move(done));
  };

  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  // The props are moved into the dialog, so every field and callback has to be filled in before
  // this call.
  layout->addWidget(ui::NewSettingsDialog(std::move(props), window));
  window->show();
}

// Call this before anything uses these hooks of app.Shell. The closures that need the application
// keep a reference to it, so it must outlive them.
void InstallProfileAndSettings(VeltoApp& app) {
  app.Shell.showSettingsWindow = [&app] { showSettingsWindow(app); };
  app.Shell.showProfileWindow = [&app] { ShowMyProfileWindow(app); };
  app.Shell.showAboutDialog = [] { showAboutDialog(); };
  app.Shell.showCreditDialog = [&app] { ShowBuyCreditDialog(app); };
  app.Shell.checkForUpdates = [&app] { CheckForUpdates(app); };
}

}  // namespace velto::app
