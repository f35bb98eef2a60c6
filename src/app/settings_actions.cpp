#include "app/settings_actions.hpp"

#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "media/audio/sound_cues.hpp"
#include "store/settings.hpp"
#include "ui/settings/settings_dialog.hpp"

namespace velto::app {

namespace {
constexpr std::string_view kMicrophoneKey = "microphone";
constexpr std::string_view kEchoCancellationKey = "echo_cancellation";
}  // namespace

// These two compare with what is stored before they write, so they read and write through the
// writer's connection, on the caller's thread: a choice made twice in quick succession must not
// compare with a write still waiting on the lane.
std::string ChosenMicrophone(VeltoApp& app) {
  return store::ReadSetting(app.session().db(), kMicrophoneKey);
}

bool ChooseMicrophone(VeltoApp& app, const std::string& device) {
  const std::string source = device == ui::kSystemDefaultMicrophone ? std::string() : device;
  if (source == ChosenMicrophone(app)) return false;
  store::WriteSetting(app.session().db(), kMicrophoneKey, source);
  return true;
}

bool EchoCancellationOn(VeltoApp& app) {
  return store::ReadSetting(app.session().db(), kEchoCancellationKey) != "0";
}

void ChooseEchoCancellation(VeltoApp& app, bool on) {
  if (on == EchoCancellationOn(app)) return;
  store::WriteSetting(app.session().db(), kEchoCancellationKey, on ? "1" : "0");
  if (auto calls = app.callService()) calls->SetEchoCancellation(on);
  Logf("[Audio] Echo cancellation %s", on ? "on" : "off");
}

void SaveSettings(VeltoApp& app, const std::string& server, bool soundEnabled) {
  app.session().link().setServerAddress(server);
  if (app.Sounds) app.Sounds->SoundEnabled = soundEnabled;
  app.writeInBackground([&app, server, soundEnabled] {
    store::WriteSetting(app.session().db(), store::setting::kServerAddr, server);
    store::WriteSetting(app.session().db(), store::setting::kSoundEnabled,
                        soundEnabled ? "true" : "false");
    // Sign-in offers "server" and start-up reads "notify_sounds": keep them in step, so the
    // choice holds after a restart.
    store::WriteSetting(app.session().db(), store::setting::kServer, server);
    store::WriteSetting(app.session().db(), store::setting::kNotifySounds,
                        soundEnabled ? "1" : "0");
  });
}

void SaveMeshSettings(VeltoApp& app, bool dhtServer, bool publicName) {
  app.writeInBackground([&app, dhtServer, publicName] {
    store::WriteSetting(app.session().db(), store::setting::kMeshDhtServer, dhtServer ? "1" : "0");
    store::WriteSetting(app.session().db(), store::setting::kMeshLegacySignal,
                        publicName ? "1" : "0");
  });
}

}  // namespace velto::app
