/*
 * Lays out the sidebar from top to bottom (header, search, action buttons, tabs) and turns clicks
 * into the callbacks held in props_. The constructor builds the pages first and then fills them
 * through the same setters that later updates use. Contacts and groups are both shown by
 * ContactListView, and small helpers translate the sidebar's entries into its rows. SetStatus
 * changes the header in place without reporting the change back to the owner.
 */
#include "ui/sidebar/sidebar.hpp"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/avatars/avatar_with_status.hpp"
#include "ui/dialpad/dialpad.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/sidebar/directory_results.hpp"
#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_icons.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

const QColor kSidebarBackground(240, 245, 250, 255);
const QColor kHeaderFill(0, 175, 240, 255);
const char* const kStatusChoices[] = {"Online", "Away", "Do Not Disturb", "Invisible"};
// Past this many groups their list scrolls instead of crowding out the contacts.
constexpr int kVisibleGroups = 4;

void call(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

// props_ is filled before anything is built, because the builders read their sizes, texts and
// callbacks from it.
VeltoSidebar::VeltoSidebar(SidebarProps props, QWidget* parent)
    : QWidget(parent), props_(std::move(props)) {
  setObjectName(QStringLiteral("sidebar"));
  // A plain widget does not paint its palette's window colour unless this is set.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, kSidebarBackground);
  setPalette(pal);

  const int pad = ThemeSize("padding");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(pad, pad, pad, pad);
  outer->setSpacing(pad);

  outer->addWidget(buildHeader());

  auto* search = new QLineEdit(this);
  search->setObjectName(QStringLiteral("searchField"));
  search->setPlaceholderText(QStringLiteral("Search..."));
  search->setClearButtonEnabled(true);
  search->addAction(ThemeIcon(QStringLiteral("search")), QLineEdit::LeadingPosition);
  // A search starts with the Return key, not with each letter typed. An empty text is passed on
  // too.
  connect(search, &QLineEdit::returnPressed, this, [this, search] {
    if (props_.OnSearch) props_.OnSearch(search->text());
  });
  auto* searchBox = new QVBoxLayout;
  searchBox->setContentsMargins(pad / 2, 0, pad / 2, 0);
  searchBox->addWidget(search);
  outer->addLayout(searchBox);

  auto* buttons = new QGridLayout;
  buttons->setSpacing(pad / 2);
  struct Action {
    const char* text;
    const char* icon;
    // Points into props_, which lives as long as the sidebar. The click handler copies this
    // pointer and not the Action, since the array is gone once the constructor ends.
    const std::function<void()>* callback;
  };
  const Action actions[] = {{"Add", "contentAdd", &props_.OnAddFriend},
                            {"Group", "contentAdd", &props_.OnNewGroup},
                            {"Settings", "settings", &props_.OnSettings}};
  int column = 0;
  for (const Action& a : actions) {
    auto* b =
        new QPushButton(ThemeIcon(QString::fromLatin1(a.icon)), QString::fromLatin1(a.text), this);
    connect(b, &QPushButton::clicked, this, [callback = a.callback] { call(*callback); });
    buttons->addWidget(b, 0, column++);
  }
  outer->addLayout(buttons);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  outer->addWidget(line);

  // ShowTab uses its enum value as the tab index, so the order of the addTab calls below must
  // match that enum.
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName(QStringLiteral("sidebarTabs"));
  tabs_->setDocumentMode(true);
  tabs_->addTab(buildRecentPage(), QStringLiteral("Recent"));
  directory_ = new DirectoryResults(props_.OnSendFriendRequest, tabs_);
  tabs_->addTab(directory_, QStringLiteral("Contacts"));
  DialpadProps dial;
  dial.OnCall = props_.OnDialCall;
  tabs_->addTab(NewVeltoDialpad(std::move(dial), tabs_), QStringLiteral("Dial"));
  // The tabs take all the height the parts above leave free.
  outer->addWidget(tabs_, 1);

  // These calls need the lists and the directory page made above. SetGroups also decides whether
  // the groups area is visible at first.
  SetRecentChats(props_.RecentChats);
  SetGroups(props_.Groups);
  SetDirectory(props_.Directory);
}

// Besides returning the header, it stores the picture, the avatar and, outside compact mode, the
// status selector for SetStatus to update later.
QWidget* VeltoSidebar::buildHeader() {
  const int pad = ThemeSize("padding");
  auto* header = new QFrame(this);
  // The style sheet below selects by this name, so the fill and the rounded corners apply to the
  // header alone and not to the widgets inside it.
  header->setObjectName(QStringLiteral("sidebarHeader"));
  header->setStyleSheet(QStringLiteral("QFrame#sidebarHeader { background: rgb(%1, %2, %3);"
                                       " border-radius: 4px; }")
                            .arg(kHeaderFill.red())
                            .arg(kHeaderFill.green())
                            .arg(kHeaderFill.blue()));
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(pad, pad, pad, pad);
  row->setSpacing(pad);

  // The picture, with a flat button over it that opens the profile.
  const int size = props_.CompactMode ? 32 : 48;
  auto* picture = new QWidget(header);
  // The avatar and the button share cell 0,0, so they overlap. The button is made later and
  // therefore lies on top, where it receives the clicks.
  auto* stack = new QGridLayout(picture);
  stack->setContentsMargins(pad / 2, pad / 2, pad / 2, pad / 2);
  QWidget* avatar = NewAvatarWithStatus(props_.Status, props_.AvatarPath, size, picture);
  avatar->setObjectName(QStringLiteral("headerAvatar"));
  stack->addWidget(avatar, 0, 0);
  headerAvatar_ = avatar;
  headerPicture_ = picture;
  auto* profile = new QPushButton(picture);
  profile->setObjectName(QStringLiteral("profileButton"));
  profile->setFlat(true);
  profile->setProperty("importance", QStringLiteral("low"));
  profile->setFixedSize(size, size);
  profile->setCursor(Qt::PointingHandCursor);
  profile->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  connect(profile, &QPushButton::clicked, this, [this] { call(props_.OnProfile); });
  stack->addWidget(profile, 0, 0);
  row->addWidget(picture, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout;
  column->setSpacing(pad / 2);
  auto* name = new QLabel(props_.Username, header);
  name->setObjectName(QStringLiteral("headerName"));
  // A user name containing markup is shown as typed.
  name->setTextFormat(Qt::PlainText);
  name->setFont(ThemeFont(TextStyle::Bold, props_.CompactMode ? 0 : 16));
  name->setStyleSheet(QStringLiteral("color: white;"));
  column->addWidget(name);
  // Compact mode has no selector, which is why SetStatus tests selector_ before using it.
  if (!props_.CompactMode) {
    auto* selector = new QComboBox(header);
    selector_ = selector;
    selector->setObjectName(QStringLiteral("statusSelector"));
    selector->setAccessibleName(QStringLiteral("Your status"));
    selector->setPlaceholderText(QStringLiteral("(Select one)"));
    int chosen = -1;
    for (const char* choice : kStatusChoices) {
      // The count before adding is the index the item is about to get: for "Away" one item is
      // already there, so chosen becomes 1. A status outside the list leaves -1, and the
      // placeholder text shows.
      if (props_.Status == QLatin1String(choice)) chosen = selector->count();
      selector->addItem(QString::fromLatin1(choice));
    }
    selector->setCurrentIndex(chosen);
    // Connected after the first index is set, so building the header announces no status. The
    // index test skips the -1 that stands for no choice.
    connect(selector, &QComboBox::currentIndexChanged, this, [this, selector](int index) {
      if (index >= 0 && props_.OnStatusChange) props_.OnStatusChange(selector->itemText(index));
    });
    column->addWidget(selector);
  }
  row->addLayout(column, 1);
  return header;
}

// An unchanged status returns at once, which spares rebuilding the avatar.
void VeltoSidebar::SetStatus(const QString& presence) {
  if (props_.Status == presence) return;
  props_.Status = presence;
  if (selector_) {
    const QSignalBlocker quiet(selector_);  // showing is not choosing: nothing is announced
    // A presence that is not among the choices gives -1, which clears the selector to its
    // placeholder.
    selector_->setCurrentIndex(selector_->findText(presence, Qt::MatchExactly));
  }
  if (headerAvatar_ && headerPicture_) {
    // The cast relies on buildHeader having given the picture a grid layout.
    auto* stack = static_cast<QGridLayout*>(headerPicture_->layout());
    const int size = props_.CompactMode ? 32 : 48;
    // The avatar is made anew with the same size rule as in buildHeader. As the newest child it
    // would cover the profile button and take its clicks, hence the raise at the end.
    QWidget* avatar = NewAvatarWithStatus(presence, props_.AvatarPath, size, headerPicture_);
    avatar->setObjectName(QStringLiteral("headerAvatar"));
    delete stack->replaceWidget(headerAvatar_, avatar);  // the layout item is the caller's
    delete headerAvatar_;
    headerAvatar_ = avatar;
    // The profile button stays on top of the picture.
    if (auto* button = headerPicture_->findChild<QPushButton*>(QStringLiteral("profileButton")))
      button->raise();
  }
}

// Two separate lists, each with its own repeat rule, so choosing row 2 in one and then row 2 in
// the other is not taken for a repeat.
QWidget* VeltoSidebar::buildRecentPage() {
  const int pad = ThemeSize("padding");
  auto* page = new QWidget(this);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, pad / 2, 0, 0);
  box->setSpacing(pad / 2);

  const int rowAvatar = props_.CompactMode ? 24 : 36;
  contacts_ = new ContactListView(rowAvatar, props_.Now, page);
  contacts_->SetOnSelect(
      [this](int row, bool repeated) { open(contacts_->Row(row).Key, repeated); });
  // The contacts stretch and scroll, while the groups below get a fixed height from SetGroups.
  box->addWidget(contacts_, 1);

  groupsTitle_ = new QLabel(QStringLiteral("Groups"), page);
  groupsTitle_->setObjectName(QStringLiteral("groupsTitle"));
  groupsTitle_->setTextFormat(Qt::PlainText);
  groupsTitle_->setFont(ThemeFont(TextStyle::Bold));
  box->addWidget(groupsTitle_);
  groups_ = new ContactListView(rowAvatar, props_.Now, page);
  // Replaces the name "contactList" that every list gives itself, so the two can be told apart.
  groups_->setObjectName(QStringLiteral("groupList"));
  groups_->SetOnSelect([this](int row, bool repeated) { open(groups_->Row(row).Key, repeated); });
  box->addWidget(groups_);
  return page;
}

// A quick double choice runs both branches in turn: the first selection opens the chat, and the
// second, less than 500 ms later, asks for a window of its own. A repeat without OnChatWindow does
// nothing and does not fall back to OnChatOpen.
void VeltoSidebar::open(const QString& key, bool repeated) {
  if (!repeated) {
    if (props_.OnChatOpen) props_.OnChatOpen(key);
  } else if (props_.OnChatWindow) {
    props_.OnChatWindow(key);
  }
}

namespace {
ContactRow recentRow(const SidebarContact& e) {
  // The values are matched by position, so they must follow the field order of ContactRow. The
  // user name serves as both key and label.
  return {e.Username, e.Username, e.Status, e.Avatar, e.Unread, false, e.Preview};
}
ContactRow groupRow(const SidebarGroup& g) {
  // A group without a name shows its conversation id, so the row is never blank unless both are
  // empty. The preview is left out, which centres the name in the row.
  return {g.ConvoId, g.Name.isEmpty() ? g.ConvoId : g.Name, {}, {}, g.Unread, true};
}
}  // namespace

void VeltoSidebar::SetRecentChats(const std::vector<SidebarContact>& entries) {
  std::vector<ContactRow> rows;
  rows.reserve(entries.size());
  for (const SidebarContact& e : entries) rows.push_back(recentRow(e));
  contacts_->SetRows(std::move(rows));
}

// Meant for a change within one entry: the others are not repainted, and an index outside the list
// is ignored.
void VeltoSidebar::SetRecentChat(int index, const SidebarContact& entry) {
  contacts_->SetRow(index, recentRow(entry));
}

void VeltoSidebar::MoveRecentChat(int from, int to) {
  contacts_->MoveRow(from, to);
}

// Leaves the title and the height alone, since the number of groups stays the same.
void VeltoSidebar::SetGroup(int index, const SidebarGroup& group) {
  groups_->SetRow(index, groupRow(group));
}

void VeltoSidebar::SetGroups(const std::vector<SidebarGroup>& groups) {
  std::vector<ContactRow> rows;
  rows.reserve(groups.size());
  for (const SidebarGroup& g : groups) rows.push_back(groupRow(g));
  // Counted before the rows are moved away. With 6 groups it is 4, and with an avatar of 36 and a
  // padding of 8 the height below is 4 * 44 + 2 = 178; the other two are reached by scrolling.
  const int shown = std::min(int(rows.size()), kVisibleGroups);
  groups_->SetRows(std::move(rows));
  // Without groups both the title and the list disappear, and the contacts get their space.
  groupsTitle_->setVisible(shown > 0);
  groups_->setVisible(shown > 0);
  groups_->setFixedHeight(shown * (groups_->AvatarSize() + ThemeSize("padding")) + 2);
}

void VeltoSidebar::SetDirectory(const std::vector<DirectoryEntry>& entries) {
  directory_->SetEntries(entries);
}

// The cast is the whole mapping: the enum must count from zero in the order Recent, Contacts,
// Dial.
void VeltoSidebar::ShowTab(Tab tab) {
  tabs_->setCurrentIndex(int(tab));
}

VeltoSidebar* NewVeltoSidebar(SidebarProps props, QWidget* parent) {
  return new VeltoSidebar(std::move(props), parent);
}

}  // namespace velto::ui
