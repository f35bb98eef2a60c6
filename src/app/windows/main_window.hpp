#pragma once
// The main window: the sidebar on the left, the top bar and the content stack on the right,
// and the refreshes the core asks for. Everything here runs on the UI thread.
#include <QWidget>
#include <string>
#include <vector>

#include "core/friend_info.hpp"

namespace velto::ui {
class VeltoSidebar;
struct SidebarProps;
}  // namespace velto::ui

namespace velto::app {

class VeltoApp;

// Loads the friend list and builds and shows the main window; an earlier one is closed.
void ShowMainWindow(VeltoApp& app);

// Puts a sidebar built from the current state in place of the old one; nothing before the main
// window exists.
void rebuildSidebar(VeltoApp& app);

// The sidebar's rows (contacts, groups, unread counts) and the "Online Now" lists follow the
// current state; nothing is rebuilt.
void refreshSidebar(VeltoApp& app);
// Shows the directory search results in the "Contacts" tab.
void refreshSearchResult(VeltoApp& app);

// The home button: the home view becomes the content stack's only page again.
void showHomePage(VeltoApp& app);

// A selection in the sidebar: the conversation in the content area (the echo entry starts the
// echo test instead), or on a quick second selection in a window of its own. Both clear the
// conversation's unread count.
void handleChatOpen(VeltoApp& app, const std::string& name);
void handleChatWindowOpen(VeltoApp& app, const std::string& name);

// The sidebar's properties from the application's current state.
ui::SidebarProps MainSidebarProps(VeltoApp& app);
ui::VeltoSidebar* CurrentSidebar(VeltoApp& app);

// The contacts who count as online: signed in and not hidden, the echo entry left out.
std::vector<FriendInfo> OnlineFriends(const std::vector<FriendInfo>& friends);
// The home view's "Online Now" content: "No contacts online" or the contacts who are online,
// kept current while it is part of the main window; a choice opens the conversation.
QWidget* NewOnlineNowPanel(VeltoApp& app, QWidget* parent = nullptr);

// Installs Shell.showMainWindow, showFriendRequestDialog, showAddContactDialog,
// refreshSidebar, refreshContactList and refreshSearchResult.
void InstallMainWindow(VeltoApp& app);

}  // namespace velto::app
