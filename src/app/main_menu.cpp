/*
 * Fills the main window's menu bar and carries out the actions that belong to it: switching
 * sidebar tabs, compact and split mode, and signing out. Entries that open other windows go
 * through the hooks in app.Shell, which are looked up at the click, so the menu may be built
 * before those hooks are set. Signing out starts on the UI thread, continues in a background task
 * and comes back to the UI thread for the sign-in window.
 */
#include "app/main_menu.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "app/main_window.hpp"
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "common/log.hpp"
#include "store/settings.hpp"
#include "ui/sidebar/sidebar.hpp"

namespace velto::app {

namespace {

// Calling an empty std::function throws, so an entry whose hook is not installed does nothing
// instead.
void runHook(const std::function<void()>& hook) {
  if (hook) hook();
}

void showTab(VeltoApp& app, ui::VeltoSidebar::Tab tab) {
  if (ui::VeltoSidebar* sidebar = CurrentSidebar(app)) sidebar->ShowTab(tab);
}

}  // namespace

void setupMenu(VeltoApp& app, QMainWindow* window) {
  QMenuBar* bar = window->menuBar();
  // Lets the menu be set up again on the same window without doubling its entries.
  bar->clear();

  QMenu* velto = bar->addMenu(QStringLiteral("Velto™"));
  velto->addAction(QStringLiteral("Online Status"));
  velto->addSeparator();
  velto->addAction(QStringLiteral("Privacy..."));
  // The window is the receiver, so the connection ends with it; app is captured by reference and
  // has to outlive the window.
  velto->addAction(QStringLiteral("Sign Out"), window, [&app] { SignOut(app); });
  velto->addSeparator();
  velto->addAction(QStringLiteral("Close"), window, &QWidget::close);

  QMenu* contacts = bar->addMenu(QStringLiteral("Contacts"));
  contacts->addAction(QStringLiteral("Add Contact..."), window,
                      [&app] { runHook(app.Shell.showAddContactDialog); });
  contacts->addAction(QStringLiteral("Create New Group..."), window,
                      [&app] { runHook(app.Shell.showGroupDialog); });
  contacts->addSeparator();
  contacts->addAction(QStringLiteral("Show Outlook Contacts"));

  QMenu* view = bar->addMenu(QStringLiteral("View"));
  view->addAction(QStringLiteral("Contacts"), window,
                  [&app] { showTab(app, ui::VeltoSidebar::kContactsTab); });
  view->addAction(QStringLiteral("Recent"), window,
                  [&app] { showTab(app, ui::VeltoSidebar::kRecentTab); });
  view->addSeparator();
  QAction* compact =
      view->addAction(QStringLiteral("Compact View"), window, [&app] { toggleCompactView(app); });
  compact->setCheckable(true);
  // setChecked does not emit triggered, so the handler does not run here. Later each click flips
  // both the mark and the flag, which agree as long as nothing else changes the flag.
  compact->setChecked(app.CompactMode);
  QAction* split = view->addAction(QStringLiteral("Split Window Mode"), window,
                                   [&app] { app.SplitMode = !app.SplitMode; });
  split->setCheckable(true);
  split->setChecked(app.SplitMode);

  QMenu* tools = bar->addMenu(QStringLiteral("Tools"));
  tools->addAction(QStringLiteral("Options..."), window,
                   [&app] { runHook(app.Shell.showSettingsWindow); });

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("Check for Updates"), window,
                  [&app] { runHook(app.Shell.checkForUpdates); });
  help->addSeparator();
  help->addAction(QStringLiteral("About Velto™"), window,
                  [&app] { runHook(app.Shell.showAboutDialog); });
}

void toggleCompactView(VeltoApp& app) {
  app.CompactMode = !app.CompactMode;
  // The value is copied into the task, so a second toggle before the write runs cannot change what
  // this one stores.
  app.writeInBackground([&app, on = app.CompactMode] {
    store::WriteSetting(*app.DB, store::setting::kCompactMode, on ? "1" : "0");
  });
  rebuildSidebar(app);
}

void SignOut(VeltoApp& app) {
  const std::string user = app.username();
  if (QWidget* window = app.MainWindow) {
    app.MainWindow = nullptr;
    // Hidden rather than closed: closing the last window would end the application.
    window->hide();
    // Deleted from the event loop, because the menu entry whose handler may be running right now
    // belongs to this window.
    window->deleteLater();
  }
  // Closing the link and the credential store may both wait; the sign-in window opens only
  // once the password is gone, so it cannot sign in again by itself.
  app.Shell.signedOut();
  app.Disconnect();
  app.runInBackground([&app, user] {
    if (!user.empty()) {
      const std::string error = app.Credentials.DeletePassword(user);
      if (!error.empty()) Logf("Sign out: could not forget the saved password: %s", error.c_str());
    }
    app.postToUi([&app] { app.ShowLoginWindow(); });
  });
}

}  // namespace velto::app
