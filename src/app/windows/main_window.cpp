/*
 * Builds the main window and keeps its sidebar in step with the friend list, the store and the
 * unread counts. The row builders read those sources into plain ui structs, which placeSidebar
 * gives both to a new sidebar and to the SidebarFeed attached to it. Later changes arrive through
 * the feed, row by row, or through refreshSidebar, which computes the rows afresh. The functions
 * share MainWindowState, whose guarded pointers turn null when a widget dies, so they look widgets
 * up again and accept finding none. InstallMainWindow ties it all to ShellHooks; the refreshes
 * have nothing to update until ShowMainWindow has run.
 */
#include "app/windows/main_window.hpp"

#include <algorithm>

#include <QMainWindow>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <set>

#include "app/conversation_service.hpp"
#include "app/sidebar_feed.hpp"
#include "app/ui_events.hpp"
#include "core/contacts_service.hpp"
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

int unreadOf(const MainWindowContext& c, const std::string& name) {
  return c.conversations.unread(name);
}

QString previewLine(const store::RecentChat& c, const std::string& me) {
  return SidebarFeed::PreviewLine(c.author, c.body, me);
}

// The echo entry, then the conversations by their newest message (each with a preview), then
// the friends without one, in the friend list's order. Groups have their own list.
std::vector<ui::SidebarContact> recentChats(const MainWindowContext& c) {
  // Friends echo, ann, bob and cid with chats bob, g1 (a group), zed (no friend) and ann, newest
  // first, give the rows echo, bob, ann, cid. The set placed holds the names already written, so
  // the later passes do not repeat them.
  std::vector<ui::SidebarContact> rows;
  const std::vector<FriendInfo> friends = c.contacts.friends();
  rows.reserve(friends.size());
  auto row = [&c](const FriendInfo& f) {
    return ui::SidebarContact{q(f.Username), q(f.Status),      q(f.Avatar),
                              q(f.Mood),     q(f.DisplayName), unreadOf(c, f.Username)};
  };
  std::set<std::string> placed;
  auto it = std::find_if(friends.begin(), friends.end(),
                         [](const FriendInfo& f) { return f.Username == EchoEntry().Username; });
  // No echo row is made up when the friend list lacks the entry. Placing it first also keeps a
  // stored echo chat from adding a second row below.
  if (it != friends.end()) {
    rows.push_back(row(*it));
    placed.insert(it->Username);
  }
  const std::string me = c.username();
  std::set<std::string> groups;
  // Group ids are collected before the loop so that it can skip their conversations.
  for (const store::GroupRow& g : store::QueryGroups(c.readDb)) groups.insert(g.convoId);
  for (const store::RecentChat& chat : store::QueryRecentChatPreviews(c.readDb)) {
    if (placed.count(chat.chat) || groups.count(chat.chat)) continue;
    auto f = std::find_if(friends.begin(), friends.end(),
                          [&](const FriendInfo& e) { return e.Username == chat.chat; });
    if (f == friends.end()) continue;  // only contacts: a stranger's line is no conversation
    // Only rows made here get a Preview; the echo row and the friends without a conversation keep
    // the field's default.
    ui::SidebarContact entry = row(*f);
    entry.Preview = previewLine(chat, me);
    rows.push_back(std::move(entry));
    placed.insert(chat.chat);
  }
  for (const FriendInfo& f : friends)
    if (!placed.count(f.Username)) rows.push_back(row(f));
  return rows;
}

// Rows keep the order of QueryGroups. Unread counts are looked up by convoId, not by the shown
// name, so two groups with one name stay apart.
std::vector<ui::SidebarGroup> groups(const MainWindowContext& c) {
  std::vector<ui::SidebarGroup> rows;
  for (const store::GroupRow& g : store::QueryGroups(c.readDb))
    rows.push_back({q(g.convoId), q(g.name), unreadOf(c, g.convoId)});
  return rows;
}

// The user's own name is left out; names already in the list cannot be asked again.
std::vector<ui::DirectoryEntry> directory(const MainWindowContext& c) {
  // With friends {ann} and discovered names me, ann, zoe, the result is ann flagged true and zoe
  // flagged false.
  std::set<std::string> known;
  for (const FriendInfo& f : c.contacts.friends()) known.insert(f.Username);
  const std::string self = c.username();
  std::vector<ui::DirectoryEntry> rows;
  for (const std::string& name : c.contacts.discovered()) {
    if (name == self) continue;
    rows.push_back({q(name), known.count(name) > 0});
  }
  return rows;
}

std::vector<ui::OnlineNowEntry> onlineNowEntries(const MainWindowContext& c) {
  std::vector<ui::OnlineNowEntry> rows;
  for (const FriendInfo& f : OnlineFriends(c.contacts.friends()))
    rows.push_back({q(f.Username), q(f.Status), q(f.Avatar)});
  return rows;
}

// The number goes out unchanged as the message's Body. The notice only says that the request was
// handed to send; no answer is awaited.
void dialCall(const MainWindowContext& c, const QString& number) {
  c.playSound("CallOutgoing.wav");
  protocol::VuruzMessage m;
  m.Type = protocol::types::kPstnCall;
  m.Sender = c.username();
  m.Body = number.toStdString();
  c.send(std::move(m));
  ui::ShowMessageDialog(c.state.window, QMessageBox::Information, QStringLiteral("Velto PSTN"),
                        QStringLiteral("Calling ") + number + QStringLiteral("..."));
}

// Unlike the tray, the selector only announces: the own Status stays as it is.
void announceStatus(const MainWindowContext& c, const QString& presence) {
  protocol::VuruzMessage m;
  m.Type = protocol::types::kStatusUpdate;
  m.Sender = c.username();
  m.Body = presence.toStdString();
  c.send(std::move(m));
}

// Calling an empty std::function throws std::bad_function_call, so optional hooks go through here
// and an unset one does nothing.
void runHook(const std::function<void()>& hook) {
  if (hook) hook();
}

// The entries are computed once and given to each matching list below the window, at whatever
// depth it sits. Without a window there is nothing to search.
void refreshOnlineNow(const MainWindowContext& c) {
  if (c.state.window == nullptr) return;
  const auto entries = onlineNowEntries(c);
  // The list declares no meta-object of its own, so it is found by name.
  for (QWidget* w : c.state.window->findChildren<QWidget*>(QStringLiteral("onlineNowList")))
    if (auto* list = dynamic_cast<ui::OnlineNowList*>(w)) list->SetEntries(entries);
}

// Null when there is no sidebar, or when it has no direct child of that name and type; callers
// must check.
SidebarFeed* feedOf(ui::VeltoSidebar* sidebar) {
  if (sidebar == nullptr) return nullptr;
  return dynamic_cast<SidebarFeed*>(
      sidebar->findChild<QObject*>(QStringLiteral("sidebarFeed"), Qt::FindDirectChildrenOnly));
}

// The sidebar follows the UI events from here on: only the rows they name change.
void attachFeed(const MainWindowContext& c, ui::VeltoSidebar* sidebar,
                std::vector<ui::SidebarContact> recent, std::vector<ui::SidebarGroup> groups) {
  // The callbacks hold their own copy of the context. Its reference members still point at the
  // shared services and state, so the feed reads current values whenever it asks.
  SidebarFeed::Sources sources;
  sources.contact = [c](const std::string& user) -> std::optional<FriendInfo> {
    for (FriendInfo& f : c.contacts.friends())
      if (f.Username == user) return std::move(f);
    return std::nullopt;
  };
  sources.unread = [c](const std::string& chat) { return unreadOf(c, chat); };
  sources.me = [c] { return c.username(); };
  // A reload comes back through refreshSidebar, which finds this same feed with feedOf and resets
  // it.
  sources.reload = [c] { refreshSidebar(c); };
  sources.contactsChanged = [c] { refreshOnlineNow(c); };
  auto* feed = new SidebarFeed(sidebar, c.events, std::move(sources));
  // feedOf searches for exactly this name. Without it refreshSidebar would update the sidebar but
  // leave the feed with its old rows.
  feed->setObjectName(QStringLiteral("sidebarFeed"));
  feed->reset(std::move(recent), std::move(groups));
}

// Makes the sidebar and its feed and records both sidebar pointers in the state; putting it in the
// splitter is left to the caller. The rows are copied out before props is moved away, so the feed
// starts from the same rows the sidebar was built with.
ui::VeltoSidebar* placeSidebar(const MainWindowContext& c) {
  ui::SidebarProps props = MainSidebarProps(c);
  std::vector<ui::SidebarContact> recent = props.RecentChats;
  std::vector<ui::SidebarGroup> groupRows = props.Groups;
  ui::VeltoSidebar* sidebar = ui::NewVeltoSidebar(std::move(props));
  attachFeed(c, sidebar, std::move(recent), std::move(groupRows));
  c.state.sidebar = sidebar;
  c.state.contactList = sidebar->ContactList();
  return sidebar;
}

}  // namespace

// The callbacks capture the context by copy, but shell is a reference, so a hook is read when the
// user clicks. Hooks installed or replaced after the sidebar was built therefore still take
// effect.
ui::SidebarProps MainSidebarProps(const MainWindowContext& c) {
  ui::SidebarProps p;
  p.Username = q(c.username());
  p.AvatarPath = q(c.avatarPath());
  p.Slicer = c.slicer();
  p.OnChatOpen = [c](const QString& name) { handleChatOpen(c, name.toStdString()); };
  p.OnChatWindow = [c](const QString& name) { handleChatWindowOpen(c, name.toStdString()); };
  p.OnAddFriend = [c] { runHook(c.shell.showAddContactDialog); };
  p.OnNewGroup = [c] { runHook(c.shell.showGroupDialog); };
  p.OnSearch = [c](const QString& text) { c.search(text.toStdString()); };
  p.OnSettings = [c] { runHook(c.shell.showSettingsWindow); };
  p.OnProfile = [c] { runHook(c.shell.showProfileWindow); };
  p.OnDialCall = [c](const QString& number) { dialCall(c, number); };
  p.OnStatusChange = [c](const QString& presence) { announceStatus(c, presence); };
  // What the user last announced, so the selector never reads "(Select one)" once signed in.
  p.Status = q(c.announcedPresence());
  p.RecentChats = recentChats(c);
  // Read once, at build time. refreshSidebar does not pass the mode on, so a change of it needs
  // rebuildSidebar.
  p.CompactMode = c.state.compactMode;
  p.Groups = groups(c);
  p.Directory = directory(c);
  p.OnSendFriendRequest = [c](const QString& name) {
    c.contacts.sendFriendRequest(name.toStdString());
  };
  return p;
}

// Null before the main window is built and after the sidebar is destroyed.
ui::VeltoSidebar* CurrentSidebar(const MainWindowState& state) {
  return dynamic_cast<ui::VeltoSidebar*>(state.sidebar.data());
}

// The order matters: the state's window is set and the friends are loaded before placeSidebar
// reads them, and the home view is built after the sidebar. Calling it again replaces the window
// and everything in it.
void ShowMainWindow(const MainWindowContext& c) {
  if (QWidget* old = c.state.window) {
    old->hide();
    old->deleteLater();
  }
  // deleteLater frees the old window only when control returns to the event loop, so its guarded
  // pointers would not be null yet. They are cleared by hand, which keeps a refresh in between
  // from reaching the old sidebar.
  c.state.sidebar = nullptr;
  c.state.contactList = nullptr;
  c.state.split = nullptr;
  auto* window = new QMainWindow;
  window->setObjectName(QStringLiteral("mainWindow"));
  window->setWindowTitle(QStringLiteral("Velto™ - ") + q(c.username()));
  window->resize(kWindowWidth, kWindowHeight);
  c.state.window = window;

  c.contacts.loadFriends();
  ui::VeltoSidebar* sidebar = placeSidebar(c);

  // The hook may be unset or return null. An empty widget then takes its place, since showHomePage
  // gives up without a home view.
  QWidget* home = c.shell.buildHomeView ? c.shell.buildHomeView() : nullptr;
  if (home == nullptr) home = new QWidget;
  c.state.homeView = home;
  auto* stack = new QStackedWidget;
  stack->setObjectName(QStringLiteral("contentStack"));
  stack->addWidget(home);
  c.state.contentStack = stack;

  ui::TopBarProps bar;
  bar.OnHome = [c] { showHomePage(c.state); };
  bar.OnAddCredit = [c] { runHook(c.shell.showCreditDialog); };

  setupMenu(c.menu(), window);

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
  // 1000 * 0.25 gives the sidebar 250 pixels and the content 750. By the stretch factors above,
  // extra width from enlarging the window goes to the content side.
  const int left = int(kWindowWidth * kSidebarShare);
  split->setSizes({left, kWindowWidth - left});
  c.state.split = split;

  // The widgets above were created without a parent. Adding them to the splitter, layout and
  // stack, and the splitter to the window, hands over ownership, so deleting the window deletes
  // them too.
  window->setCentralWidget(split);
  window->show();
  c.shell.mainWindowShown();
}

void rebuildSidebar(const MainWindowContext& c) {
  auto* split = qobject_cast<QSplitter*>(c.state.split.data());
  if (split == nullptr) return;
  // The sizes are saved before the swap and set again after it, so a width the user dragged
  // survives the rebuild.
  const QList<int> sizes = split->sizes();
  // Taken before placeSidebar, which overwrites state.sidebar with the new one.
  QWidget* old = c.state.sidebar;
  ui::VeltoSidebar* sidebar = placeSidebar(c);
  if (old != nullptr && split->indexOf(old) == 0) {
    split->replaceWidget(0, sidebar);
    // replaceWidget leaves the replaced widget without a parent, so the splitter no longer deletes
    // it. Deferring the deletion also lets a rebuild be started from one of the old sidebar's own
    // callbacks.
    old->deleteLater();
  } else {
    split->insertWidget(0, sidebar);
  }
  split->setSizes(sizes);
  split->update();
}

// The rows are built once and go to the sidebar first, then are moved into the feed, so both hold
// the same list. Swapping those steps would hand the sidebar emptied vectors. The online lists are
// refreshed even when there is no sidebar.
void refreshSidebar(const MainWindowContext& c) {
  if (ui::VeltoSidebar* sidebar = CurrentSidebar(c.state)) {
    std::vector<ui::SidebarContact> recent = recentChats(c);
    std::vector<ui::SidebarGroup> groupRows = groups(c);
    sidebar->SetRecentChats(recent);
    sidebar->SetGroups(groupRows);
    if (SidebarFeed* feed = feedOf(sidebar)) feed->reset(std::move(recent), std::move(groupRows));
  }
  refreshOnlineNow(c);
}

// The results are set before the tab is shown, so the tab does not open on the previous search.
void refreshSearchResult(const MainWindowContext& c) {
  ui::VeltoSidebar* sidebar = CurrentSidebar(c.state);
  if (sidebar == nullptr) return;
  sidebar->SetDirectory(directory(c));
  sidebar->ShowTab(ui::VeltoSidebar::kContactsTab);
}

void showHomePage(const MainWindowState& state) {
  auto* stack = qobject_cast<QStackedWidget*>(state.contentStack.data());
  // Without a home view the stack is left as it is, rather than emptied.
  if (stack == nullptr || state.homeView == nullptr) return;
  // Counting down keeps the remaining indexes valid while pages are removed: with home, a, b it
  // drops 2, then 1, and skips 0. removeWidget only takes a page out of the stack, hence the
  // separate deleteLater.
  for (int i = stack->count() - 1; i >= 0; --i) {
    QWidget* page = stack->widget(i);
    if (page == state.homeView) continue;
    stack->removeWidget(page);
    page->deleteLater();
  }
  if (stack->indexOf(state.homeView) < 0) stack->addWidget(state.homeView);
  stack->setCurrentWidget(state.homeView);
  state.homeView->update();
}

// The echo name returns early and leaves its unread count alone. For other names the count is
// cleared before the hook runs, and also when openChat is unset.
void handleChatOpen(const MainWindowContext& c, const std::string& name) {
  if (name == kEchoName) {
    runHook(c.shell.startEchoTest);
    return;
  }
  c.conversations.clearUnread(name);
  if (c.shell.openChat) c.shell.openChat(name);
}

void handleChatWindowOpen(const MainWindowContext& c, const std::string& name) {
  // The first selection already started the echo test.
  if (name == kEchoName) return;
  c.conversations.clearUnread(name);
  if (c.shell.openChatWindow) c.shell.openChatWindow(name);
}

// Matches the status text exactly, including case, so "Offline", an unknown word or "online"
// leaves a friend out. Ann "Online", Bob "Offline" and Cid "DND" give Ann and Cid, in the input's
// order.
std::vector<FriendInfo> OnlineFriends(const std::vector<FriendInfo>& friends) {
  static const std::set<std::string> kSignedIn = {"Online", "Away", "Do Not Disturb", "DND"};
  std::vector<FriendInfo> online;
  for (const FriendInfo& f : friends)
    if (f.Username != kEchoName && kSignedIn.count(f.Status) > 0) online.push_back(f);
  return online;
}

// Filled at once, because refreshOnlineNow searches only below state.window and cannot reach the
// list before it is placed there.
QWidget* NewOnlineNowPanel(const MainWindowContext& c, QWidget* parent) {
  auto* list = new ui::OnlineNowList(
      [c](const QString& name) { handleChatOpen(c, name.toStdString()); }, parent);
  list->SetEntries(onlineNowEntries(c));
  return list;
}

// The hooks and subscriptions each keep a copy of the context and are not removed here, so the
// objects it refers to must live as long as the hooks can be called.
void InstallMainWindow(const MainWindowContext& c) {
  c.shell.showMainWindow = [c] { ShowMainWindow(c); };
  c.shell.showFriendRequestDialog = [c](const std::string& requester) {
    showFriendRequestDialog(c.contactDialogs(), requester);
  };
  c.shell.showAddContactDialog = [c] { showAddContactDialog(c.contactDialogs()); };
  c.shell.refreshSidebar.subscribeForever([c] { refreshSidebar(c); });
  c.shell.ownPresenceChanged.subscribeForever([c] {
    // The sidebar is looked up on each event instead of being captured, because rebuildSidebar may
    // have replaced it.
    if (ui::VeltoSidebar* sidebar = CurrentSidebar(c.state))
      sidebar->SetStatus(q(c.announcedPresence()));
  });
  c.shell.refreshContactList.subscribeForever([c] { refreshSidebar(c); });
  c.shell.refreshSearchResult.subscribeForever([c] { refreshSearchResult(c); });
}

}  // namespace velto::app
