#pragma once
// The one place where the windows' narrow contexts are built from the application object, and
// where the window modules are installed on it. A window on a context never sees the application
// object: it gets the services and callbacks its context names.
#include <memory>

#include "app/windows/call_windows.hpp"
#include "app/windows/chat_windows.hpp"
#include "app/windows/contact_dialogs.hpp"
#include "app/windows/group_chat.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/login_windows.hpp"
#include "app/windows/main_menu.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/profile_window.hpp"
#include "app/windows/settings_window.hpp"

namespace velto::app {

class VeltoApp;

CallWindowContext MakeCallWindowContext(VeltoApp& app);
// The application's services; valid while the application object lives.
ChatWindowContext MakeChatWindowContext(VeltoApp& app);

ContactDialogContext MakeContactDialogContext(VeltoApp& app);
GroupDialogContext MakeGroupDialogContext(VeltoApp& app);
ProfileWindowContext MakeProfileWindowContext(VeltoApp& app);
SettingsWindowContext MakeSettingsWindowContext(VeltoApp& app);
LoginWindowContext MakeLoginWindowContext(VeltoApp& app);
MainMenuContext MakeMainMenuContext(VeltoApp& app);
MainWindowContext MakeMainWindowContext(VeltoApp& app);
HomeViewContext MakeHomeViewContext(VeltoApp& app);

// The main window and its home view on their contexts, installed into app.Shell.
void InstallMainWindow(VeltoApp& app);
void InstallHomeView(VeltoApp& app);
// Builds and shows the main window at once.
void ShowMainWindow(VeltoApp& app);

// Installs showSettingsWindow, showProfileWindow, showAboutDialog, showCreditDialog and
// checkForUpdates into app.Shell.
void InstallProfileAndSettings(VeltoApp& app);

// Sets Shell.openChat, Shell.openChatWindow and Shell.showGroupDialog.
void InstallChatWindows(VeltoApp& app, ChatWindowOptions options = {});

// Drops the pinned key of peer, so the next key it presents is pinned afresh, and asks for it.
// The store is written off the UI thread, after the writes asked for before.
void forgetPeerKey(VeltoApp& app, const std::string& peer);

// Makes the call flow, installs it as the call service and hooks the conversation's call
// button and the echo entry to it.
std::shared_ptr<CallFlow> InstallCallWindows(VeltoApp& app, CallFlowOptions options = {});

}  // namespace velto::app
