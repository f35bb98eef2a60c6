#include "app/windows/home_view.hpp"

#include "app/windows/main_window.hpp"

#include <QEvent>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>
#include <utility>

#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "protocol/envelope_types.hpp"
#include "store/settings.hpp"
#include "ui/home/home_view.hpp"

namespace velto::app {

namespace {

// A view shown again (the home button) re-reads the presence, whoever changed it meanwhile.
class RefreshOnShow : public QObject {
 public:
  RefreshOnShow(VeltoApp& app, QObject* parent) : QObject(parent), app_(app) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == app_.HomeView) RefreshHomeView(app_);
    return false;
  }

 private:
  VeltoApp& app_;
};

void saveMood(VeltoApp& app, const QString& text) {
  const std::string mood = text.toStdString();
  app.writeInBackground(
      [&app, mood] { store::WriteSetting(*app.DB, store::setting::kMood, mood); });
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = app.username();
  m.Body = mood;
  m.Status = "Online";
  app.SendMessage(std::move(m));
}

// The sidebar's search field, found by its placeholder; focused so the user can type a name.
bool focusSidebarSearch(VeltoApp& app) {
  QWidget* sidebar = app.Sidebar;
  if (sidebar == nullptr) return false;
  for (QLineEdit* field : sidebar->findChildren<QLineEdit*>()) {
    if (field->placeholderText() != QLatin1String("Search...")) continue;
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    return true;
  }
  return false;
}

void findFriends(VeltoApp& app) {
  if (focusSidebarSearch(app)) return;
  if (app.Shell.showAddContactDialog) app.Shell.showAddContactDialog();
}

// Brings the sidebar's dial pad forward.
void showDialTab(VeltoApp& app) {
  QWidget* sidebar = app.Sidebar;
  if (sidebar == nullptr) return;
  for (QTabWidget* tabs : sidebar->findChildren<QTabWidget*>()) {
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->tabText(i) != QLatin1String("Dial")) continue;
      tabs->setCurrentIndex(i);
      tabs->widget(i)->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

}  // namespace

void InstallHomeView(VeltoApp& app) {
  app.Shell.buildHomeView = [&app] { return CreateHomeView(app); };
  app.Shell.refreshSidebar.subscribeForever([&app] { RefreshHomeView(app); });
}

QWidget* CreateHomeView(VeltoApp& app) {
  ui::HomeProps props;
  props.Username = QString::fromStdString(app.username());
  props.Mood = QString::fromStdString(store::ReadSetting(*app.ReadDB, store::setting::kMood));
  props.Presence = QString::fromStdString(app.session().presence().status());
  props.Slicer = app.Slicer;
  // The contacts who are online, kept current by the sidebar's refreshes.
  props.OnlineNow = NewOnlineNowPanel(app);
  props.OnMood = [&app](const QString& text) { saveMood(app, text); };
  props.OnFindFriends = [&app] { findFriends(app); };
  props.OnAddContact = [&app] {
    if (app.Shell.showAddContactDialog) app.Shell.showAddContactDialog();
  };
  props.OnCallPhones = [&app] { showDialTab(app); };
  // There is no video message feature to lead to; the button stays disabled.
  QWidget* view = ui::NewVeltoHome(std::move(props));
  view->installEventFilter(new RefreshOnShow(app, view));
  app.HomeView = view;
  return view;
}

void RefreshHomeView(VeltoApp& app) {
  ui::SetHomePresence(app.HomeView, QString::fromStdString(app.session().presence().status()));
}

}  // namespace velto::app
