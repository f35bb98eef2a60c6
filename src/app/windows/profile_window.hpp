#pragma once
// The user's own profile window and its save action.
#include <string>

namespace velto::app {

class VeltoApp;

// Opens the profile window, or brings the open one to the front.
void ShowMyProfileWindow(VeltoApp& app);

// "Save Changes": the account row, the application's mood, a "status_update" with the mood and
// a sidebar refresh. The display name stays local.
void SaveMyProfile(VeltoApp& app, const std::string& mood, const std::string& displayName);

}  // namespace velto::app
