#pragma once
// How the core and the window modules reach each other without knowing one another.
//
// Events are lists that any number of modules subscribe to (Observers): the core or a window
// raises them and every subscriber follows, in the order they subscribed. All events are raised
// and delivered on the UI thread.
// Commands open one window or view; exactly one module provides each, and an unset command is
// skipped by its callers.
#include <functional>
#include <string>

#include "core/observers.hpp"

class QWidget;

namespace velto::app {

struct ShellHooks {
  // ---- events ----
  // The friend list, the unread counts, the groups or the own presence changed.
  Observers<> refreshSidebar;
  // The friend list was reloaded as a whole.
  Observers<> refreshContactList;
  // New directory search results.
  Observers<> refreshSearchResult;
  // The main window was built and shown (after each sign-in).
  Observers<> mainWindowShown;
  // The main window went on sign-out.
  Observers<> signedOut;
  // The presence the user last announced changed (sign-in, tray, idle loop, home view,
  // selector); on the UI thread.
  Observers<> ownPresenceChanged;
  // The call session with the peer ended on this side (its data channel goes with it).
  Observers<std::string> callSessionEnded;

  // ---- commands ----
  std::function<void(const std::string& requester)> showFriendRequestDialog;
  // Used when no call service is installed.
  std::function<void(const std::string& peer, const std::string& sdp)> showIncomingCallDialog;
  std::function<void()> openSignIn;  // the tray's "Open Velto" before there is a main window
  std::function<void()> showMainWindow;
  std::function<QWidget*()> buildHomeView;                      // the main window's home page
  std::function<void(const std::string& name)> openChat;        // in the main window's content
  std::function<void(const std::string& name)> openChatWindow;  // a separate window
  std::function<void()> showGroupDialog;
  std::function<void()> showAddContactDialog;
  std::function<void()> showSettingsWindow;
  std::function<void()> showProfileWindow;
  std::function<void()> showAboutDialog;
  std::function<void()> showCreditDialog;
  std::function<void()> checkForUpdates;
  std::function<void()> startEchoTest;
  std::function<void(const std::string& peer)> startCall;
  // A call with the camera on from the start (the conversation's Video button).
  std::function<void(const std::string& peer)> startVideoCall;
  // Streams the file at path to the peer; the error text when it cannot start.
  std::function<std::string(const std::string& peer, const std::string& path)> sendFile;
};

}  // namespace velto::app
