#pragma once
// The main window: the sidebar on the left, the top bar and the content stack on the right,
// and the refreshes the core asks for. Everything here runs on the UI thread.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/window_hooks.hpp"
#include "app/windows/contact_dialogs.hpp"
#include "app/windows/main_menu.hpp"
#include "core/friend_info.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::store {
class Database;
}
namespace velto::ui {
class AeroSlicer;
class VeltoSidebar;
struct SidebarProps;
}  // namespace velto::ui

namespace velto::app {

class ConversationService;
class UiEvents;

// The main window's UI-thread state: its widgets while they live, and its view modes.
struct MainWindowState {
  QPointer<QWidget> window;
  QPointer<QWidget> sidebar;
  QPointer<QWidget> homeView;
  QPointer<QWidget> contentStack;
  QPointer<QWidget> split;
  QPointer<QWidget> contactList;  // the sidebar's Recent list
  bool compactMode = false;
  bool splitMode = false;
  std::string mood;
};

// What the main window works with; every member outlives the window.
struct MainWindowContext {
  ContactsService& contacts;
  ConversationService& conversations;
  // The UI thread's read-only connection to the store.
  store::Database& readDb;
  MainWindowState& state;
  // The typed changes the sidebar follows.
  UiEvents& events;
  // The commands it runs and the events it raises and follows.
  ShellHooks& shell;
  std::function<std::string()> username;
  std::function<std::string()> avatarPath;
  std::function<std::shared_ptr<const ui::AeroSlicer>()> slicer;
  // The presence the user last announced.
  std::function<std::string()> announcedPresence;
  std::function<void(protocol::VuruzMessage)> send;
  std::function<void(const std::string& text)> search;
  std::function<void(const std::string& file)> playSound;
  std::function<MainMenuContext()> menu;
  std::function<ContactDialogContext()> contactDialogs;
};

// Loads the friend list and builds and shows the main window; an earlier one is closed.
void ShowMainWindow(const MainWindowContext& c);

// Puts a sidebar built from the current state in place of the old one; nothing before the main
// window exists.
void rebuildSidebar(const MainWindowContext& c);

// The sidebar's rows (contacts, groups, unread counts) and the "Online Now" lists follow the
// current state; nothing is rebuilt.
void refreshSidebar(const MainWindowContext& c);
// Shows the directory search results in the "Contacts" tab.
void refreshSearchResult(const MainWindowContext& c);

// The home button: the home view becomes the content stack's only page again.
void showHomePage(const MainWindowState& state);

// A selection in the sidebar: the conversation in the content area (the echo entry starts the
// echo test instead), or on a quick second selection in a window of its own. Both clear the
// conversation's unread count.
void handleChatOpen(const MainWindowContext& c, const std::string& name);
void handleChatWindowOpen(const MainWindowContext& c, const std::string& name);

// The sidebar's properties from the current state.
ui::SidebarProps MainSidebarProps(const MainWindowContext& c);
ui::VeltoSidebar* CurrentSidebar(const MainWindowState& state);

// The contacts who count as online: signed in and not hidden, the echo entry left out.
std::vector<FriendInfo> OnlineFriends(const std::vector<FriendInfo>& friends);
// The home view's "Online Now" content: "No contacts online" or the contacts who are online,
// kept current while it is part of the main window; a choice opens the conversation.
QWidget* NewOnlineNowPanel(const MainWindowContext& c, QWidget* parent = nullptr);

// Installs shell.showMainWindow, showFriendRequestDialog, showAddContactDialog and follows
// refreshSidebar, ownPresenceChanged, refreshContactList and refreshSearchResult.
void InstallMainWindow(const MainWindowContext& c);

}  // namespace velto::app
