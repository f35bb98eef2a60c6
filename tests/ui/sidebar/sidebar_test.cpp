// The sidebar: the quick-second-selection rule, the status selector, the compact layout, the
// directory rows and the unread badge.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "sprites/render_widget.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/sidebar/sidebar.hpp"
#include "ui/theme/theme_colors.hpp"

using namespace velto::ui;
using namespace std::chrono_literals;

namespace {

struct Calls {
  QStringList log;  // "chat:<name>" or "window:<name>"
};

// Common starting point with three rows: the echo service at 0, alice at 1 and bob at 2. The
// callbacks keep a reference to calls, which must outlive the sidebar. A null clock pointer leaves
// Now unset, and without withWindow the window callback stays empty.
SidebarProps props(Calls& calls, RepeatSelection::Clock::time_point* now, bool withWindow) {
  SidebarProps p;
  p.Username = "me";
  p.RecentChats = {{"Echo / Sound Test Service", "Online"}, {"alice", "Away"}, {"bob", "Offline"}};
  p.OnChatOpen = [&calls](const QString& n) { calls.log << "chat:" + n; };
  if (withWindow) p.OnChatWindow = [&calls](const QString& n) { calls.log << "window:" + n; };
  // Reads through the pointer on each call, so a test moves time forward by changing its own
  // variable.
  if (now != nullptr) p.Now = [now] { return *now; };
  return p;
}

void clickRow(ContactListView* list, int row) {
  const QRect r = list->visualRect(list->model()->index(row, 0));
  // visualRect() is in viewport coordinates, so the click has to go to the viewport and not to the
  // list around it.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  // Runs work queued by the click before the caller looks at the log or clicks again.
  QCoreApplication::processEvents();
}

// Looks for at least one pixel within 2 of the colour, so smoothed edges or text over the badge do
// not matter. Both loops include the last row and column, as QRect's bottom() and right() lie
// inside the rectangle.
bool hasColour(const QImage& image, const QRect& area, const QColor& colour) {
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (test::Near(image.pixelColor(x, y), colour, 2)) return true;
  return false;
}

}  // namespace

class SidebarTest : public QObject {
  Q_OBJECT

 private slots:
  void repeatedSelection_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("gapMs");
    QTest::addColumn<bool>("withWindow");
    QTest::addColumn<QStringList>("expected");
    // A repeat within the limit opens a window in place of a second chat call, while the first
    // click has already opened the chat.
    QTest::newRow("same row quickly")
        << 1 << 1 << 100 << true << QStringList{"chat:alice", "window:alice"};
    QTest::newRow("same row 600 ms apart")
        << 1 << 1 << 600 << true << QStringList{"chat:alice", "chat:alice"};
    // The limit itself is outside: a gap of exactly 500 ms counts as a new selection.
    QTest::newRow("exactly 500 ms")
        << 1 << 1 << 500 << true << QStringList{"chat:alice", "chat:alice"};
    QTest::newRow("two rows quickly")
        << 1 << 2 << 100 << true << QStringList{"chat:alice", "chat:bob"};
    // A quick repeat is still recognised without a window callback, but it is dropped and does not
    // open the chat again.
    QTest::newRow("no window callback") << 2 << 2 << 100 << false << QStringList{"chat:bob"};
  }

  void repeatedSelection() {
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(int, gapMs);
    QFETCH(bool, withWindow);
    QFETCH(QStringList, expected);
    Calls calls;
    RepeatSelection::Clock::time_point now{};
    now += 10s;  // the first selection is never a repeat of "nothing"
    VeltoSidebar sidebar(props(calls, &now, withWindow));
    sidebar.resize(260, 600);
    sidebar.show();
    clickRow(sidebar.ContactList(), first);
    // Moves only the test's clock, so the gap is exact and the test does not have to wait.
    now += std::chrono::milliseconds(gapMs);
    clickRow(sidebar.ContactList(), second);
    QCOMPARE(calls.log, expected);
    // The selection is cleared so the same row can be chosen again at once.
    QVERIFY(!sidebar.ContactList()->selectionModel()->hasSelection());
  }

  void firstSelectionAtClockZeroIsNotARepeat() {
    // This clock stands still at its zero point. A rule that compared only with a zero-initialised
    // last time would see a gap of 0 and take the first selection for a repeat.
    RepeatSelection rule([] { return RepeatSelection::Clock::time_point{}; });
    QVERIFY(!rule.Select(0));
    // The same row at the same instant is a gap of 0 ms, now with a real earlier selection, so it
    // is a repeat.
    QVERIFY(rule.Select(0));
  }

  void statusSelector_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("initialIndex");
    // Index -1 means no current entry, which makes the combo box show its placeholder.
    QTest::newRow("empty shows the placeholder") << "" << -1;
    // Offline can be a contact's state but is not among the choices a user may set, so it selects
    // nothing.
    QTest::newRow("unknown shows the placeholder") << "Offline" << -1;
    QTest::newRow("Away preselected") << "Away" << 1;
    QTest::newRow("Invisible preselected") << "Invisible" << 3;
  }

  void statusSelector() {
    QFETCH(QString, status);
    QFETCH(int, initialIndex);
    Calls calls;
    QStringList sent;
    SidebarProps p = props(calls, nullptr, true);
    p.Status = status;
    p.OnStatusChange = [&sent](const QString& s) { sent << s; };
    VeltoSidebar sidebar(std::move(p));
    auto* selector = sidebar.findChild<QComboBox*>("statusSelector");
    QVERIFY(selector);
    QCOMPARE(selector->placeholderText(), QString("(Select one)"));
    QCOMPARE(selector->currentIndex(), initialIndex);
    QVERIFY(sent.isEmpty());  // building announces nothing
    const QStringList choices{"Online", "Away", "Do Not Disturb", "Invisible"};
    for (int i = 0; i < selector->count(); ++i) QCOMPARE(selector->itemText(i), choices[i]);
    // Picks an entry that differs from the initial one, since setting the current index again
    // emits no change. An initial 3 gives 3 - 3 = 0, Online; every other start gives 3, Invisible.
    selector->setCurrentIndex(3 - (initialIndex == 3 ? 3 : 0));
    const QString expected = initialIndex == 3 ? "Online" : "Invisible";
    QCOMPARE(sent, QStringList{expected});
  }

  void compactLayout_data() {
    QTest::addColumn<bool>("compact");
    QTest::addColumn<int>("headerSize");
    QTest::addColumn<int>("rowAvatar");
    QTest::addColumn<bool>("hasSelector");
    QTest::newRow("regular") << false << 48 << 36 << true;
    QTest::newRow("compact") << true << 32 << 24 << false;
  }

  void compactLayout() {
    QFETCH(bool, compact);
    QFETCH(int, headerSize);
    QFETCH(int, rowAvatar);
    QFETCH(bool, hasSelector);
    Calls calls;
    SidebarProps p = props(calls, nullptr, true);
    p.CompactMode = compact;
    VeltoSidebar sidebar(std::move(p));
    auto* avatar = sidebar.findChild<QWidget*>("headerAvatar");
    QVERIFY(avatar);
    QCOMPARE(avatar->size(), QSize(headerSize, headerSize));
    // The compact layout has no status selector at all, so the lookup must return null there and
    // not just a hidden widget.
    QCOMPARE(sidebar.findChild<QComboBox*>("statusSelector") != nullptr, hasSelector);
    QCOMPARE(sidebar.ContactList()->AvatarSize(), rowAvatar);
    // A row is the avatar plus 8 pixels: 44 in the regular layout and 32 in the compact one.
    QCOMPARE(sidebar.ContactList()->sizeHintForRow(0), rowAvatar + 8);
  }

  void rowsShowUserNamesAndUpdateByIndex() {
    Calls calls;
    VeltoSidebar sidebar(props(calls, nullptr, true));
    ContactListView* list = sidebar.ContactList();
    QCOMPARE(list->RowCount(), 3);
    sidebar.SetRecentChats({{"Echo / Sound Test Service", "Online"},
                            {"carol", "Online", "", "", "Carol C."},
                            {"bob", "Offline"}});
    // The row gives the user name even though this contact also carries the name "Carol C.".
    QCOMPARE(list->model()->index(1, 0).data().toString(), QString("carol"));
    // A shorter list must remove the surplus rows, not only overwrite the first ones.
    sidebar.SetRecentChats({{"Echo / Sound Test Service", "Online"}});
    QCOMPARE(list->RowCount(), 1);
  }

  void directoryRows() {
    Calls calls;
    QStringList requested;
    SidebarProps p = props(calls, nullptr, true);
    p.OnSendFriendRequest = [&requested](const QString& n) { requested << n; };
    VeltoSidebar sidebar(std::move(p));
    auto* hint = sidebar.findChild<QLabel*>("directoryHint");
    QVERIFY(hint);
    QVERIFY(!hint->isHidden());
    bool titled = false;
    // The title is found by its text, so all labels are scanned and one match with plain format is
    // enough.
    for (QLabel* l : sidebar.findChildren<QLabel*>())
      titled |= l->text() == "Global Mesh Directory" && l->textFormat() == Qt::PlainText;
    QVERIFY(titled);

    // The flag marks a person who is already known: alice's button is disabled, while the first
    // row can still send a request. The markup in the first name must be shown and reported
    // unchanged.
    sidebar.SetDirectory({{"<b>zed</b>", false}, {"alice", true}});
    QVERIFY(hint->isHidden());
    QList<QWidget*> rows = sidebar.findChildren<QWidget*>("directoryRow");
    QCOMPARE(rows.size(), 2);
    auto* name = rows[0]->findChild<QLabel*>();
    QCOMPARE(name->text(), QString("<b>zed</b>"));
    QCOMPARE(name->textFormat(), Qt::PlainText);
    auto* known = rows[1]->findChild<QPushButton*>();
    QVERIFY(!known->isEnabled());
    auto* send = rows[0]->findChild<QPushButton*>();
    QVERIFY(send->isEnabled());
    send->click();
    QCOMPARE(requested, QStringList{"<b>zed</b>"});
    QVERIFY(!send->isEnabled());  // one request per result

    // An empty result takes the rows away and brings the hint back.
    sidebar.SetDirectory({});
    QCoreApplication::processEvents();
    // processEvents() can leave deferred deletions pending, so they are delivered here before the
    // remaining rows are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(sidebar.findChildren<QWidget*>("directoryRow").size(), 0);
    QVERIFY(!hint->isHidden());
  }

  void unreadBadge() {
    Calls calls;
    SidebarProps p = props(calls, nullptr, true);
    // Index 1 is alice. The count is set before the props are moved into the sidebar.
    p.RecentChats[1].Unread = 3;
    VeltoSidebar sidebar(std::move(p));
    sidebar.resize(260, 600);
    sidebar.show();
    ContactListView* list = sidebar.ContactList();
    const QColor badge = ThemeColor("primary", ThemeVariant::Light);
    // The strip of 40 pixels at the right end of a row, ending one short of its last column: with
    // right() at 259 it spans 219 to 258.
    auto badgeArea = [list](int row) {
      QRect r = list->visualRect(list->model()->index(row, 0));
      return QRect(r.right() - 40, r.top(), 40, r.height());
    };
    QImage image = test::RenderWidget(list->viewport());
    QVERIFY(hasColour(image, badgeArea(1), badge));
    // bob has no unread messages, so this shows that the colour found in alice's row comes from
    // the badge and not from ordinary row painting.
    QVERIFY(!hasColour(image, badgeArea(2), badge));
    // The count is also given as text, so that a screen reader can announce what the badge only
    // paints.
    QCOMPARE(list->model()->index(1, 0).data(Qt::AccessibleTextRole).toString(),
             QString("alice, 3 unread"));

    // The same contacts with Unread left at its default, so the badge is the only thing that
    // should change.
    std::vector<SidebarContact> cleared = {
        {"Echo / Sound Test Service", "Online"}, {"alice", "Away"}, {"bob", "Offline"}};
    sidebar.SetRecentChats(cleared);
    image = test::RenderWidget(list->viewport());
    QVERIFY(!hasColour(image, badgeArea(1), badge));
  }

  void groupRowsOpenByConversationId() {
    Calls calls;
    SidebarProps p = props(calls, nullptr, true);
    VeltoSidebar sidebar(std::move(p));
    sidebar.resize(260, 600);
    sidebar.show();
    // The group list takes up no room until there is at least one group.
    QVERIFY(sidebar.GroupList()->isHidden());
    sidebar.SetGroups({{"g-42", "Team", 1}});
    QVERIFY(!sidebar.GroupList()->isHidden());
    QCOMPARE(sidebar.GroupList()->model()->index(0, 0).data().toString(), QString("Team"));
    clickRow(sidebar.GroupList(), 0);
    // The row shows "Team" but reports its id, through the same callback that contacts use with
    // their names.
    QCOMPARE(calls.log, QStringList{"chat:g-42"});
  }
};

QTEST_MAIN(SidebarTest)
#include "sidebar_test.moc"
