#pragma once
// The main window's home page for the signed-in user: its mood field stores and announces the
// mood, its shortcuts lead to the sidebar and the add-contact dialog, and its status row follows
// the user's own presence.
#include <functional>
#include <memory>
#include <string>

#include "app/window_hooks.hpp"
#include "protocol/vuruz_message.hpp"

class QWidget;

namespace velto::store {
class Database;
}
namespace velto::ui {
class AeroSlicer;
}

namespace velto::app {

struct MainWindowState;

// What the home view works with; every member outlives the view.
struct HomeViewContext {
  // The store, written only inside writeInBackground; readDb is the UI thread's read-only
  // connection to it.
  store::Database& db;
  store::Database& readDb;
  MainWindowState& state;
  ShellHooks& shell;
  std::function<std::string()> username;
  std::function<std::string()> presence;  // the user's own
  std::function<std::shared_ptr<const ui::AeroSlicer>()> slicer;
  std::function<void(protocol::VuruzMessage)> send;
  std::function<void(std::function<void()>)> writeInBackground;
  // The "Online Now" content (the main window's).
  std::function<QWidget*()> onlineNowPanel;
};

// Sets shell.buildHomeView to CreateHomeView and subscribes RefreshHomeView to
// shell.refreshSidebar.
void InstallHomeView(const HomeViewContext& c);

// Builds the view from the stored mood and the current presence, and keeps it in the state.
QWidget* CreateHomeView(const HomeViewContext& c);

// Shows the user's current presence in the state's home view, if there is one.
void RefreshHomeView(const HomeViewContext& c);

}  // namespace velto::app
