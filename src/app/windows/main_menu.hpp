#pragma once
// The main window's menu bar and the actions behind it.
class QMainWindow;

namespace velto::app {

class VeltoApp;

// Builds the menu bar ("Velto™", "Contacts", "View", "Tools", "Help") on window.
void setupMenu(VeltoApp& app, QMainWindow* window);

// "Compact View": flips the layout, stores the choice and rebuilds the sidebar.
void toggleCompactView(VeltoApp& app);

// "Sign Out": closes the connection without reconnecting, closes the main window, forgets the
// saved password so the next start does not sign in by itself, then opens the sign-in window.
void SignOut(VeltoApp& app);

}  // namespace velto::app
