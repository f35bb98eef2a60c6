#include "app/windows/home_view.hpp"

#include "app/windows/main_window.hpp"

#include <QEvent>
#include <QLineEdit>
#include <QTabWidget>
#include <QWidget>
#include <utility>

#include "app/on_ui.hpp"
#include "protocol/envelope_types.hpp"
#include "store/settings.hpp"
#include "ui/home/home_view.hpp"

namespace velto::app {

namespace {

// A view shown again (the home button) re-reads the presence, whoever changed it meanwhile.
class RefreshOnShow : public QObject {
 public:
  RefreshOnShow(HomeViewContext c, QObject* parent) : QObject(parent), c_(std::move(c)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == c_.state.homeView) RefreshHomeView(c_);
    return false;
  }

 private:
  HomeViewContext c_;
};

void saveMood(const HomeViewContext& c, const QString& text) {
  const std::string mood = text.toStdString();
  store::Database& db = c.db;
  c.writeInBackground([&db, mood] { store::WriteSetting(db, store::setting::kMood, mood); });
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = c.username();
  m.Body = mood;
  m.Status = "Online";
  c.send(std::move(m));
}

// The sidebar's search field, found by its placeholder; focused so the user can type a name.
bool focusSidebarSearch(const HomeViewContext& c) {
  QWidget* sidebar = c.state.sidebar;
  if (sidebar == nullptr) return false;
  for (QLineEdit* field : sidebar->findChildren<QLineEdit*>()) {
    if (field->placeholderText() != QLatin1String("Search...")) continue;
    field->setFocus(Qt::OtherFocusReason);
    field->selectAll();
    return true;
  }
  return false;
}

void findFriends(const HomeViewContext& c) {
  if (focusSidebarSearch(c)) return;
  if (c.shell.showAddContactDialog) c.shell.showAddContactDialog();
}

// Brings the sidebar's dial pad forward.
void showDialTab(const HomeViewContext& c) {
  QWidget* sidebar = c.state.sidebar;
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

void InstallHomeView(const HomeViewContext& c) {
  c.shell.buildHomeView = [c] { return CreateHomeView(c); };
  c.shell.refreshSidebar.subscribeForever([c] { RefreshHomeView(c); });
}

QWidget* CreateHomeView(const HomeViewContext& c) {
  ui::HomeProps props;
  props.Username = QString::fromStdString(c.username());
  props.Mood = QString::fromStdString(store::ReadSetting(c.readDb, store::setting::kMood));
  props.Presence = QString::fromStdString(c.presence());
  props.Slicer = c.slicer();
  // The contacts who are online, kept current by the sidebar's refreshes.
  props.OnlineNow = c.onlineNowPanel ? c.onlineNowPanel() : nullptr;
  props.OnMood = [c](const QString& text) { saveMood(c, text); };
  props.OnFindFriends = [c] { findFriends(c); };
  props.OnAddContact = [c] {
    if (c.shell.showAddContactDialog) c.shell.showAddContactDialog();
  };
  props.OnCallPhones = [c] { showDialTab(c); };
  // There is no video message feature to lead to; the button stays disabled.
  QWidget* view = ui::NewVeltoHome(std::move(props));
  view->installEventFilter(new RefreshOnShow(c, view));
  c.state.homeView = view;
  return view;
}

void RefreshHomeView(const HomeViewContext& c) {
  ui::SetHomePresence(c.state.homeView, QString::fromStdString(c.presence()));
}

}  // namespace velto::app
