#pragma once
// What the main window's menu does to the application: the compact view and signing out.
namespace velto::app {

class VeltoApp;

// "Compact View": flips the layout, stores the choice and rebuilds the sidebar.
void toggleCompactView(VeltoApp& app);

// "Sign Out": closes the connection without reconnecting, closes the main window, forgets the
// saved password so the next start does not sign in by itself, then opens the sign-in window.
void SignOut(VeltoApp& app);

}  // namespace velto::app
