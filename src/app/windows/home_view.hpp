#pragma once
// The main window's home page for the signed-in user: its mood field stores and announces the
// mood, its shortcuts lead to the sidebar and the add-contact dialog, and its status row follows
// the user's own presence.
class QWidget;

namespace velto::app {

class VeltoApp;

// Sets Shell.buildHomeView to CreateHomeView and subscribes RefreshHomeView to
// Shell.refreshSidebar.
void InstallHomeView(VeltoApp& app);

// Builds the view from the stored mood and the current presence, and keeps it in HomeView.
QWidget* CreateHomeView(VeltoApp& app);

// Shows the user's current presence in HomeView, if there is one.
void RefreshHomeView(VeltoApp& app);

}  // namespace velto::app
