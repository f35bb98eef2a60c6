#pragma once
// The "Options" window, its save and microphone actions, and the installation of this module's
// windows into the application's shell hooks.
#include <string>

namespace velto::app {

class VeltoApp;

// Opens the settings window, or brings the open one to the front.
void showSettingsWindow(VeltoApp& app);

// "Save": the application's server address and sound switch, kept in the store in the forms
// start-up and sign-in read as well as the settings' own.
void SaveSettings(VeltoApp& app, const std::string& server, bool soundEnabled);
// The mesh switches of the Privacy tab, read when the mesh starts.
void SaveMeshSettings(VeltoApp& app, bool dhtServer, bool publicName);

// The microphone calls record from: a PulseAudio source name, empty for the server's default.
// Safe from any thread.
std::string ChosenMicrophone(VeltoApp& app);
// Stores a choice of the selector ("System Default" or a source name). True when it differs
// from the stored one, i.e. when calls will record from another device.
bool ChooseMicrophone(VeltoApp& app, const std::string& device);
// Echo cancellation and noise suppression of calls: on unless the user turned them off.
bool EchoCancellationOn(VeltoApp& app);
void ChooseEchoCancellation(VeltoApp& app, bool on);

// Installs showSettingsWindow, showProfileWindow, showAboutDialog, showCreditDialog and
// checkForUpdates into app.Shell.
void InstallProfileAndSettings(VeltoApp& app);

}  // namespace velto::app
