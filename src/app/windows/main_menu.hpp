#pragma once
// The main window's menu bar and the actions behind it.
#include <functional>

class QMainWindow;

namespace velto::app {

// What the menu's entries do; empty ones do nothing. Built by the application
// (app/window_contexts.hpp).
struct MainMenuContext {
  std::function<void()> signOut;
  std::function<void()> addContact;
  std::function<void()> newGroup;
  std::function<void()> showContacts;  // the sidebar's tabs
  std::function<void()> showRecent;
  std::function<bool()> compactMode;
  std::function<void()> toggleCompactView;
  std::function<bool()> splitMode;
  std::function<void()> toggleSplitMode;
  std::function<void()> showSettings;
  std::function<void()> checkForUpdates;
  std::function<void()> showAbout;
};

// Builds the menu bar ("Velto™", "Contacts", "View", "Tools", "Help") on window.
void setupMenu(const MainMenuContext& context, QMainWindow* window);

}  // namespace velto::app
