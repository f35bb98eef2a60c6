#pragma once
// Windows that exist at most once, kept in VeltoApp::OpenWindows under a key ("settings",
// "profile_me", a conversation name).
#include <string>

class QWidget;

namespace velto::app {

class VeltoApp;

// Brings the window open under key to the front; false when there is none.
bool RaiseOpenWindow(VeltoApp& app, const std::string& key);
// Records window under key; the entry goes when the window is destroyed.
void RegisterOpenWindow(VeltoApp& app, const std::string& key, QWidget* window);

}  // namespace velto::app
