#include "app/windows/main_window.hpp"

#include <algorithm>

#include <QMainWindow>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <set>

#include "app/sidebar_feed.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/main_menu.hpp"
#include "protocol/envelope_types.hpp"
#include "store/conversations.hpp"
#include "store/messages.hpp"
#include "ui/main_window/online_now_list.hpp"
#include "ui/main_window/top_bar.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

namespace {

constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 700;
constexpr double kSidebarShare = 0.25;

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

int unreadOf(const VeltoApp& app, const std::string& name) {
  return app.Conversations->unread(name);
}

QString previewLine(const store::RecentChat& c, const std::string& me) {
  return SidebarFeed::PreviewLine(c.author, c.body, me);
}

// The echo entry, then the conversations by their newest message (each with a preview), then
// the friends without one, in the friend list's order. Groups have their own list.
std::vector<ui::SidebarContact> recentChats(const VeltoApp& app) {
  std::vector<ui::SidebarContact> rows;
  const std::vector<FriendInfo> friends = app.Contacts->friends();
  rows.reserve(friends.size());
  auto row = [&app](const FriendInfo& f) {
    return ui::SidebarContact{q(f.Username), q(f.Status),      q(f.Avatar),
                              q(f.Mood),     q(f.DisplayName), unreadOf(app, f.Username)};
  };
  std::set<std::string> placed;
  auto it = std::find_if(friends.begin(), friends.end(),
                         [](const FriendInfo& f) { return f.Username == EchoEntry().Username; });
  if (it != friends.end()) {
    rows.push_back(row(*it));
    placed.insert(it->Username);
  }
  if (app.ReadDB) {
    const std::string me = app.username();
    std::set<std::string> groups;
    for (const store::GroupRow& g : store::QueryGroups(*app.ReadDB)) groups.insert(g.convoId);
    for (const store::RecentChat& c : store::QueryRecentChatPreviews(*app.ReadDB)) {
      if (placed.count(c.chat) || groups.count(c.chat)) continue;
      auto f = std::find_if(friends.begin(), friends.end(),
                            [&](const FriendInfo& e) { return e.Username == c.chat; });
      if (f == friends.end()) continue;  // only contacts: a stranger's line is no conversation
      ui::SidebarContact entry = row(*f);
      entry.Preview = previewLine(c, me);
      rows.push_back(std::move(entry));
      placed.insert(c.chat);
    }
  }
  for (const FriendInfo& f : friends)
    if (!placed.count(f.Username)) rows.push_back(row(f));
  return rows;
}

std::vector<ui::SidebarGroup> groups(VeltoApp& app) {
  std::vector<ui::SidebarGroup> rows;
  if (!app.ReadDB) return rows;
  for (const store::GroupRow& g : store::QueryGroups(*app.ReadDB))
    rows.push_back({q(g.convoId), q(g.name), unreadOf(app, g.convoId)});
  return rows;
}

// The user's own name is left out; names already in the list cannot be asked again.
std::vector<ui::DirectoryEntry> directory(const VeltoApp& app) {
  std::set<std::string> known;
  for (const FriendInfo& f : app.Contacts->friends()) known.insert(f.Username);
  const std::string self = app.username();
  std::vector<ui::DirectoryEntry> rows;
  for (const std::string& name : app.Contacts->discovered()) {
    if (name == self) continue;
    rows.push_back({q(name), known.count(name) > 0});
  }
  return rows;
}

std::vector<ui::OnlineNowEntry> onlineNowEntries(const VeltoApp& app) {
  std::vector<ui::OnlineNowEntry> rows;
  for (const FriendInfo& f : OnlineFriends(app.Contacts->friends()))
    rows.push_back({q(f.Username), q(f.Status), q(f.Avatar)});
  return rows;
}

void dialCall(VeltoApp& app, const QString& number) {
  app.PlaySound("CallOutgoing.wav");
  protocol::VuruzMessage m;
  m.Type = protocol::types::kPstnCall;
  m.Sender = app.username();
  m.Body = number.toStdString();
  app.SendMessage(std::move(m));
  ui::ShowMessageDialog(app.MainWindow, QMessageBox::Information, QStringLiteral("Velto PSTN"),
                        QStringLiteral("Calling ") + number + QStringLiteral("..."));
}

// Unlike the tray, the selector only announces: the own Status stays as it is.
void announceStatus(VeltoApp& app, const QString& presence) {
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = app.username();
  m.Body = presence.toStdString();
  app.SendMessage(std::move(m));
}

void runHook(const std::function<void()>& hook) {
  if (hook) hook();
}

void refreshOnlineNow(VeltoApp& app) {
  if (app.MainWindow == nullptr) return;
  const auto entries = onlineNowEntries(app);
  // The list declares no meta-object of its own, so it is found by name.
  for (QWidget* w : app.MainWindow->findChildren<QWidget*>(QStringLiteral("onlineNowList")))
    if (auto* list = dynamic_cast<ui::OnlineNowList*>(w)) list->SetEntries(entries);
}

SidebarFeed* feedOf(ui::VeltoSidebar* sidebar) {
  if (sidebar == nullptr) return nullptr;
  return dynamic_cast<SidebarFeed*>(
      sidebar->findChild<QObject*>(QStringLiteral("sidebarFeed"), Qt::FindDirectChildrenOnly));
}

// The sidebar follows the UI events from here on: only the rows they name change.
void attachFeed(VeltoApp& app, ui::VeltoSidebar* sidebar, std::vector<ui::SidebarContact> recent,
                std::vector<ui::SidebarGroup> groups) {
  SidebarFeed::Sources sources;
  sources.contact = [&app](const std::string& user) -> std::optional<FriendInfo> {
    for (FriendInfo& f : app.Contacts->friends())
      if (f.Username == user) return std::move(f);
    return std::nullopt;
  };
  sources.unread = [&app](const std::string& chat) { return unreadOf(app, chat); };
  sources.me = [&app] { return app.username(); };
  sources.reload = [&app] { refreshSidebar(app); };
  sources.contactsChanged = [&app] { refreshOnlineNow(app); };
  auto* feed = new SidebarFeed(sidebar, app.Events, std::move(sources));
  feed->setObjectName(QStringLiteral("sidebarFeed"));
  feed->reset(std::move(recent), std::move(groups));
}

ui::VeltoSidebar* placeSidebar(VeltoApp& app) {
  ui::SidebarProps props = MainSidebarProps(app);
  std::vector<ui::SidebarContact> recent = props.RecentChats;
  std::vector<ui::SidebarGroup> groupRows = props.Groups;
  ui::VeltoSidebar* sidebar = ui::NewVeltoSidebar(std::move(props));
  attachFeed(app, sidebar, std::move(recent), std::move(groupRows));
  app.Sidebar = sidebar;
  app.ContactList = sidebar->ContactList();
  return sidebar;
}

}  // namespace

ui::SidebarProps MainSidebarProps(VeltoApp& app) {
  ui::SidebarProps p;
  p.Username = q(app.username());
  p.AvatarPath = q(app.AvatarPath);
  p.Slicer = app.Slicer;
  p.OnChatOpen = [&app](const QString& name) { handleChatOpen(app, name.toStdString()); };
  p.OnChatWindow = [&app](const QString& name) { handleChatWindowOpen(app, name.toStdString()); };
  p.OnAddFriend = [&app] { runHook(app.Shell.showAddContactDialog); };
  p.OnNewGroup = [&app] { runHook(app.Shell.showGroupDialog); };
  p.OnSearch = [&app](const QString& text) { app.handleSearch(text.toStdString()); };
  p.OnSettings = [&app] { runHook(app.Shell.showSettingsWindow); };
  p.OnProfile = [&app] { runHook(app.Shell.showProfileWindow); };
  p.OnDialCall = [&app](const QString& number) { dialCall(app, number); };
  p.OnStatusChange = [&app](const QString& presence) { announceStatus(app, presence); };
  // What the user last announced, so the selector never reads "(Select one)" once signed in.
  p.Status = q(app.announcedPresence());
  p.RecentChats = recentChats(app);
  p.CompactMode = app.CompactMode;
  p.Groups = groups(app);
  p.Directory = directory(app);
  p.OnSendFriendRequest = [&app](const QString& name) {
    app.Contacts->sendFriendRequest(name.toStdString());
  };
  return p;
}

ui::VeltoSidebar* CurrentSidebar(VeltoApp& app) {
  return dynamic_cast<ui::VeltoSidebar*>(app.Sidebar.data());
}

void ShowMainWindow(VeltoApp& app) {
  if (QWidget* old = app.MainWindow) {
    old->hide();
    old->deleteLater();
  }
  app.Sidebar = nullptr;
  app.ContactList = nullptr;
  app.MainSplit = nullptr;
  auto* window = new QMainWindow;
  window->setObjectName(QStringLiteral("mainWindow"));
  window->setWindowTitle(QStringLiteral("Velto™ - ") + q(app.username()));
  window->resize(kWindowWidth, kWindowHeight);
  app.MainWindow = window;

  app.Contacts->loadFriends();
  ui::VeltoSidebar* sidebar = placeSidebar(app);

  QWidget* home = app.Shell.buildHomeView ? app.Shell.buildHomeView() : nullptr;
  if (home == nullptr) home = new QWidget;
  app.HomeView = home;
  auto* stack = new QStackedWidget;
  stack->setObjectName(QStringLiteral("contentStack"));
  stack->addWidget(home);
  app.ContentStack = stack;

  ui::TopBarProps bar;
  bar.OnHome = [&app] { showHomePage(app); };
  bar.OnAddCredit = [&app] { runHook(app.Shell.showCreditDialog); };

  setupMenu(MakeMainMenuContext(app), window);

  auto* right = new QWidget;
  auto* column = new QVBoxLayout(right);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(ui::NewMainTopBar(std::move(bar), right));
  column->addWidget(stack, 1);

  auto* split = new QSplitter(Qt::Horizontal);
  split->setObjectName(QStringLiteral("mainSplit"));
  split->setChildrenCollapsible(false);
  split->addWidget(sidebar);
  split->addWidget(right);
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  const int left = int(kWindowWidth * kSidebarShare);
  split->setSizes({left, kWindowWidth - left});
  app.MainSplit = split;

  window->setCentralWidget(split);
  window->show();
  app.Shell.mainWindowShown();
}

void rebuildSidebar(VeltoApp& app) {
  auto* split = qobject_cast<QSplitter*>(app.MainSplit.data());
  if (split == nullptr) return;
  const QList<int> sizes = split->sizes();
  QWidget* old = app.Sidebar;
  ui::VeltoSidebar* sidebar = placeSidebar(app);
  if (old != nullptr && split->indexOf(old) == 0) {
    split->replaceWidget(0, sidebar);
    old->deleteLater();
  } else {
    split->insertWidget(0, sidebar);
  }
  split->setSizes(sizes);
  split->update();
}

void refreshSidebar(VeltoApp& app) {
  if (ui::VeltoSidebar* sidebar = CurrentSidebar(app)) {
    std::vector<ui::SidebarContact> recent = recentChats(app);
    std::vector<ui::SidebarGroup> groupRows = groups(app);
    sidebar->SetRecentChats(recent);
    sidebar->SetGroups(groupRows);
    if (SidebarFeed* feed = feedOf(sidebar)) feed->reset(std::move(recent), std::move(groupRows));
  }
  refreshOnlineNow(app);
}

void refreshSearchResult(VeltoApp& app) {
  ui::VeltoSidebar* sidebar = CurrentSidebar(app);
  if (sidebar == nullptr) return;
  sidebar->SetDirectory(directory(app));
  sidebar->ShowTab(ui::VeltoSidebar::kContactsTab);
}

void showHomePage(VeltoApp& app) {
  auto* stack = qobject_cast<QStackedWidget*>(app.ContentStack.data());
  if (stack == nullptr || app.HomeView == nullptr) return;
  for (int i = stack->count() - 1; i >= 0; --i) {
    QWidget* page = stack->widget(i);
    if (page == app.HomeView) continue;
    stack->removeWidget(page);
    page->deleteLater();
  }
  if (stack->indexOf(app.HomeView) < 0) stack->addWidget(app.HomeView);
  stack->setCurrentWidget(app.HomeView);
  app.HomeView->update();
}

void handleChatOpen(VeltoApp& app, const std::string& name) {
  if (name == kEchoName) {
    runHook(app.Shell.startEchoTest);
    return;
  }
  app.Conversations->clearUnread(name);
  if (app.Shell.openChat) app.Shell.openChat(name);
}

void handleChatWindowOpen(VeltoApp& app, const std::string& name) {
  // The first selection already started the echo test.
  if (name == kEchoName) return;
  app.Conversations->clearUnread(name);
  if (app.Shell.openChatWindow) app.Shell.openChatWindow(name);
}

std::vector<FriendInfo> OnlineFriends(const std::vector<FriendInfo>& friends) {
  static const std::set<std::string> kSignedIn = {"Online", "Away", "Do Not Disturb", "DND"};
  std::vector<FriendInfo> online;
  for (const FriendInfo& f : friends)
    if (f.Username != kEchoName && kSignedIn.count(f.Status) > 0) online.push_back(f);
  return online;
}

QWidget* NewOnlineNowPanel(VeltoApp& app, QWidget* parent) {
  auto* list = new ui::OnlineNowList(
      [&app](const QString& name) { handleChatOpen(app, name.toStdString()); }, parent);
  list->SetEntries(onlineNowEntries(app));
  return list;
}

void InstallMainWindow(VeltoApp& app) {
  app.Shell.showMainWindow = [&app] { ShowMainWindow(app); };
  app.Shell.showFriendRequestDialog = [&app](const std::string& requester) {
    showFriendRequestDialog(MakeContactDialogContext(app), requester);
  };
  app.Shell.showAddContactDialog = [&app] { showAddContactDialog(MakeContactDialogContext(app)); };
  app.Shell.refreshSidebar.subscribeForever([&app] { refreshSidebar(app); });
  app.Shell.ownPresenceChanged.subscribeForever([&app] {
    if (ui::VeltoSidebar* sidebar = CurrentSidebar(app))
      sidebar->SetStatus(q(app.announcedPresence()));
  });
  app.Shell.refreshContactList.subscribeForever([&app] { refreshSidebar(app); });
  app.Shell.refreshSearchResult.subscribeForever([&app] { refreshSearchResult(app); });
}

}  // namespace velto::app
