#pragma once
// The user's own profile window and its save action.
#include <functional>
#include <string>

#include "app/windows/open_windows.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}

namespace velto::app {

// What the profile window reaches.
struct ProfileWindowContext {
  store::Database& db;      // the account row
  WindowRegistry& windows;  // the window exists at most once
  std::function<std::string()> username;
  std::function<std::string()> meshPeerId;  // empty: "Offline"
  std::function<std::string()> avatarPath;
  std::function<void(const std::string& mood)> setMood;  // the application's own copy
  std::function<void(protocol::VuruzMessage)> send;      // the outbound path
  std::function<void()> profileChanged;                  // the sidebar follows
  // The lane the account row is written on, off the UI thread; empty: at once.
  std::function<void(std::function<void()>)> writeInBackground;
};

// Opens the profile window, or brings the open one to the front.
void ShowMyProfileWindow(const ProfileWindowContext& context);

// "Save Changes": the account row, the application's mood, a "status_update" with the mood and
// a sidebar refresh. The display name stays local.
void SaveMyProfile(const ProfileWindowContext& context, const std::string& mood,
                   const std::string& displayName);

}  // namespace velto::app
