#include "app/windows/main_menu.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

namespace velto::app {

namespace {

// A menu entry's action: the context's callback, when it has one.
std::function<void()> hook(const std::function<void()>& fn) {
  return [fn] {
    if (fn) fn();
  };
}

}  // namespace

void setupMenu(const MainMenuContext& c, QMainWindow* window) {
  QMenuBar* bar = window->menuBar();
  bar->clear();

  QMenu* velto = bar->addMenu(QStringLiteral("Velto™"));
  velto->addAction(QStringLiteral("Online Status"));
  velto->addSeparator();
  velto->addAction(QStringLiteral("Privacy..."));
  velto->addAction(QStringLiteral("Sign Out"), window, hook(c.signOut));
  velto->addSeparator();
  velto->addAction(QStringLiteral("Close"), window, &QWidget::close);

  QMenu* contacts = bar->addMenu(QStringLiteral("Contacts"));
  contacts->addAction(QStringLiteral("Add Contact..."), window, hook(c.addContact));
  contacts->addAction(QStringLiteral("Create New Group..."), window, hook(c.newGroup));
  contacts->addSeparator();
  contacts->addAction(QStringLiteral("Show Outlook Contacts"));

  QMenu* view = bar->addMenu(QStringLiteral("View"));
  view->addAction(QStringLiteral("Contacts"), window, hook(c.showContacts));
  view->addAction(QStringLiteral("Recent"), window, hook(c.showRecent));
  view->addSeparator();
  QAction* compact =
      view->addAction(QStringLiteral("Compact View"), window, hook(c.toggleCompactView));
  compact->setCheckable(true);
  compact->setChecked(c.compactMode && c.compactMode());
  QAction* split =
      view->addAction(QStringLiteral("Split Window Mode"), window, hook(c.toggleSplitMode));
  split->setCheckable(true);
  split->setChecked(c.splitMode && c.splitMode());

  QMenu* tools = bar->addMenu(QStringLiteral("Tools"));
  tools->addAction(QStringLiteral("Options..."), window, hook(c.showSettings));

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("Check for Updates"), window, hook(c.checkForUpdates));
  help->addSeparator();
  help->addAction(QStringLiteral("About Velto™"), window, hook(c.showAbout));
}

}  // namespace velto::app
