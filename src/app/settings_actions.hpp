#pragma once
// The stored settings behind the "Options" window: saving the server address and the sound
// switch, the mesh switches, the microphone and echo cancellation of calls.
#include <string>

namespace velto::app {

class VeltoApp;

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

}  // namespace velto::app
