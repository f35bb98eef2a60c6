// The main window on a real application object: the Recent list, the menu, the compact switch
// and its persistence, unread counts, "Online Now", the contact dialogs and signing out.
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "app/windows/contact_dialogs.hpp"
#include "app/windows/main_window.hpp"
#include "store/contacts.hpp"
#include "store/conversations.hpp"
#include "store/messages.hpp"
#include "store/settings.hpp"
#include "ui/main_window/online_now_list.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/sidebar/sidebar.hpp"

using namespace velto;
using app::FriendInfo;

namespace {

QAction* menuItem(QMainWindow* w, const QString& menu, const QString& item) {
  for (QAction* m : w->menuBar()->actions()) {
    if (m->text() != menu || m->menu() == nullptr) continue;
    for (QAction* a : m->menu()->actions())
      if (a->text() == item) return a;
  }
  return nullptr;
}

void clickRow(ui::ContactListView* list, int row) {
  const QRect r = list->visualRect(list->model()->index(row, 0));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
  QCoreApplication::processEvents();
}

int rowOf(ui::ContactListView* list, const QString& name) {
  for (int i = 0; i < list->RowCount(); ++i)
    if (list->Row(i).Key == name) return i;
  return -1;
}

}  // namespace

class MainWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<app::VeltoApp> app_;
  // The application object leaves an event filter on qApp that outlives it, so each test's
  // object is kept until the process ends.
  std::vector<std::unique_ptr<app::VeltoApp>> finished_;
  QStringList opened_;

  QMainWindow* window() { return qobject_cast<QMainWindow*>(app_->Main.window.data()); }
  ui::VeltoSidebar* sidebar() { return app::CurrentSidebar(app_->Main); }

 private slots:
  void init() {
    app::AppOptions options;
    options.dataDir = dir_.path().toStdString() + "/" + QTest::currentTestFunction() +
                      (QTest::currentDataTag() ? QTest::currentDataTag() : "");
    options.withTray = false;
    app_ = app::NewVeltoApp(options);
    QVERIFY(app_);
    app_->setUsername("me");
    opened_.clear();
    app_->Shell.openChat = [this](const std::string& n) {
      opened_ << "chat:" + QString::fromStdString(n);
    };
    app_->Shell.openChatWindow = [this](const std::string& n) {
      opened_ << "window:" + QString::fromStdString(n);
    };
    app_->Shell.startEchoTest = [this] { opened_ << "echo"; };
    app::InstallMainWindow(*app_);
  }

  void cleanup() {
    if (app_->Main.window) delete app_->Main.window.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    finished_.push_back(std::move(app_));
  }

  void recentListPutsTheNewestConversationFirstWithAPreview() {
    for (const char* name : {"bob", "cara", "dave"})
      store::InsertContact(app_->session().db(), name);
    store::UpsertGroup(app_->session().db(), "convo_1_me", "Team");
    store::InsertMessage(app_->session().db(), "bob", "bob", "see you\ntomorrow", 100);
    store::InsertOwnMessage(app_->session().db(), "cara", "me", "lunch?",
                            store::SendingStatus::kSent, 200);
    store::InsertMessage(app_->session().db(), "convo_1_me", "bob", "in the group", 300);
    store::InsertMessage(app_->session().db(), "stranger", "stranger", "hello?", 400);
    app_->session().contacts().loadFriends();
    app::ShowMainWindow(*app_);
    ui::ContactListView* list = sidebar()->ContactList();
    struct Expected {
      const char* key;
      const char* preview;
    };
    const Expected rows[] = {{"Echo / Sound Test Service", ""},
                             {"cara", "You: lunch?"},
                             {"bob", "see you tomorrow"},
                             {"dave", ""}};
    QCOMPARE(list->RowCount(), int(std::size(rows)));
    for (int i = 0; i < int(std::size(rows)); ++i) {
      QCOMPARE(list->Row(i).Key, QString(rows[i].key));
      QCOMPARE(list->Row(i).Preview, QString(rows[i].preview));
    }
    // A new message moves its conversation up at once.
    std::unique_ptr<QWidget> chat(app::OpenChat(app::MakeChatWindowContext(*app_), "dave", {}));
    chat->findChild<QPlainTextEdit*>("chatEntry")->setPlainText("hi dave");
    chat->findChild<QPushButton*>("sendButton")->click();
    QTRY_COMPARE(list->Row(1).Key, QString("dave"));
    QCOMPARE(list->Row(1).Preview, QString("You: hi dave"));
  }

  void recentListChangesOnlyTheRowsEventsNameWithoutReadingTheStore() {
    for (const char* name : {"bob", "cara", "dave"})
      store::InsertContact(app_->session().db(), name);
    store::InsertMessage(app_->session().db(), "bob", "bob", "old news", 100);
    app_->session().contacts().loadFriends();
    app::ShowMainWindow(*app_);
    ui::ContactListView* list = sidebar()->ContactList();
    auto spoken = [list] {
      QStringList rows;
      for (int i = 0; i < list->RowCount(); ++i)
        rows << list->model()->index(i, 0).data(Qt::AccessibleTextRole).toString();
      return rows;
    };
    QCOMPARE(spoken(), (QStringList{"Echo / Sound Test Service", "bob: old news", "cara", "dave"}));
    // Written with no event: a list that re-read the store would put it first.
    store::InsertMessage(app_->session().db(), "cara", "cara", "stored quietly", 200);
    // A row that is in no store at all: the list can only have it from the event.
    store::StoredMessage row;
    row.id = 424242;
    row.author = "dave";
    row.body = "only in\nthe event";
    app_->Events.post(app::MessageAdded{"dave", row});
    app_->Conversations->setUnread("bob", 3);
    app_->session().contacts().updateFriendStatus("cara", "Away");
    // No view of dave's is open: his message counts as unread too.
    QTRY_COMPARE(spoken(),
                 (QStringList{"Echo / Sound Test Service", "dave, 1 unread: only in the event",
                              "bob, 3 unread: old news", "cara"}));
    QCOMPARE(list->Row(rowOf(list, "cara")).Status, QString("Away"));
    // A full refresh (a reload of the list) reads the store again.
    app_->Shell.refreshSidebar();
    QCOMPARE(list->Row(1).Key, QString("cara"));
  }

  void theWindowsReadThroughAConnectionThatCannotWrite() {
    QVERIFY(app_->ReadDB);
    QVERIFY(app_->ReadDB.get() != &app_->session().db());
    const std::string error = app_->ReadDB->Run("DELETE FROM Messages");
    QVERIFY2(error.find("readonly") != std::string::npos, error.c_str());
    store::InsertMessage(app_->session().db(), "bob", "bob", "written by the services", 100);
    QCOMPARE(int(store::QueryHistory(*app_->ReadDB, "bob").size()), 1);
  }

  void statusSelectorFollowsTheAnnouncedPresence() {
    app::ShowMainWindow(*app_);
    auto* selector = sidebar()->findChild<QComboBox*>("statusSelector");
    QVERIFY(selector);
    QVERIFY(!selector->accessibleName().isEmpty());
    QCOMPARE(selector->currentIndex(), -1);  // nothing announced yet
    auto announce = [this](const char* type, const char* presence, const char* to) {
      protocol::VuruzMessage m;
      m.Type = type;
      m.Sender = "me";
      m.Recipient = to;
      (m.Type == "presence" ? m.Status : m.Body) = presence;
      app_->SendMessage(std::move(m));
    };
    struct Step {
      const char* what;
      std::function<void()> act;
      const char* shown;
    };
    const Step steps[] = {
        {"sign-in announcement", [&] { announce("presence", "Online", ""); }, "Online"},
        {"a key reply to one contact is no announcement",
         [&] { announce("presence", "Away", "bob"); }, "Online"},
        {"tray", [&] { app_->updateStatus("Do Not Disturb"); }, "Do Not Disturb"},
        {"idle loop", [&] { announce("status_update", "Away", ""); }, "Away"},
        {"the selector itself", [&] { selector->setCurrentIndex(selector->findText("Invisible")); },
         "Invisible"},
    };
    for (const Step& step : steps) {
      step.act();
      QTRY_COMPARE_WITH_TIMEOUT(selector->currentText(), QString(step.shown), 2000);
      QCOMPARE(QString::fromStdString(app_->announcedPresence()), QString(step.shown));
    }
    // A rebuilt sidebar (compact view off and on, a new sign-in) starts from the same.
    app::ShowMainWindow(*app_);
    selector = sidebar()->findChild<QComboBox*>("statusSelector");
    QCOMPARE(selector->currentText(), QString("Invisible"));
  }

  void emptyStoreShowsTheEchoEntryWhichStartsTheEchoTest() {
    app::ShowMainWindow(*app_);
    QVERIFY(window());
    QCOMPARE(window()->windowTitle(), QString("Velto™ - me"));
    QCOMPARE(window()->size(), QSize(1000, 700));
    ui::ContactListView* list = sidebar()->ContactList();
    QCOMPARE(app_->Main.contactList.data(), static_cast<QWidget*>(list));
    QCOMPARE(list->RowCount(), 1);
    QCOMPARE(list->Row(0).Label, QString("Echo / Sound Test Service"));
    QCOMPARE(list->Row(0).Status, QString("Online"));
    clickRow(list, 0);
    QCOMPARE(opened_, QStringList{"echo"});
    auto* split = qobject_cast<QSplitter*>(app_->Main.split.data());
    QCOMPARE(split->widget(0), static_cast<QWidget*>(sidebar()));
  }

  void firstSidebarOpensAWindowOnAQuickSecondSelection() {
    store::InsertContact(app_->session().db(), "bob");
    app::ShowMainWindow(*app_);
    ui::ContactListView* list = sidebar()->ContactList();
    const int bob = rowOf(list, "bob");
    QVERIFY(bob > 0);
    clickRow(list, bob);
    clickRow(list, bob);
    QCOMPARE(opened_, (QStringList{"chat:bob", "window:bob"}));
  }

  void menuBarItemsInOrder() {
    app::ShowMainWindow(*app_);
    const QList<QPair<QString, QStringList>> expected = {
        {"Velto™", {"Online Status", "", "Privacy...", "Sign Out", "", "Close"}},
        {"Contacts", {"Add Contact...", "Create New Group...", "", "Show Outlook Contacts"}},
        {"View", {"Contacts", "Recent", "", "Compact View", "Split Window Mode"}},
        {"Tools", {"Options..."}},
        {"Help", {"Check for Updates", "", "About Velto™"}},
    };
    const QList<QAction*> menus = window()->menuBar()->actions();
    QCOMPARE(menus.size(), expected.size());
    for (int i = 0; i < menus.size(); ++i) {
      QCOMPARE(menus[i]->text(), expected[i].first);
      QStringList items;
      for (QAction* a : menus[i]->menu()->actions()) items << (a->isSeparator() ? "" : a->text());
      QCOMPARE(items, expected[i].second);
    }
  }

  void compactViewRebuildsAtOnceIsStoredAndRestores() {
    app::ShowMainWindow(*app_);
    QAction* compact = menuItem(window(), "View", "Compact View");
    QVERIFY(compact);
    QPointer<ui::VeltoSidebar> before = sidebar();
    QVERIFY(!before->Compact());
    compact->trigger();
    QVERIFY(sidebar() != before.data());
    QVERIFY(sidebar()->Compact());
    QVERIFY(sidebar()->findChild<QWidget*>("statusSelector") == nullptr);
    QCOMPARE(qobject_cast<QSplitter*>(app_->Main.split.data())->widget(0),
             static_cast<QWidget*>(sidebar()));
    QCOMPARE(app_->Main.contactList.data(), static_cast<QWidget*>(sidebar()->ContactList()));
    QTRY_COMPARE(store::ReadSetting(app_->session().db(), store::setting::kCompactMode),
                 std::string("1"));

    compact->trigger();
    QVERIFY(!sidebar()->Compact());
    QVERIFY(sidebar()->findChild<QWidget*>("statusSelector") != nullptr);
    QCOMPARE(sidebar()->findChild<QWidget*>("headerAvatar")->size(), QSize(48, 48));
    QTRY_COMPARE(store::ReadSetting(app_->session().db(), store::setting::kCompactMode),
                 std::string("0"));
  }

  void unreadCountShowsAndClearsWhenOpened() {
    store::InsertContact(app_->session().db(), "bob");
    store::UpsertGroup(app_->session().db(), "g-1", "Team");
    app::ShowMainWindow(*app_);
    app_->Conversations->setUnread("bob", 2);
    app_->Conversations->setUnread("g-1", 5);
    app_->Shell.refreshSidebar();
    ui::ContactListView* list = sidebar()->ContactList();
    const int bob = rowOf(list, "bob");
    QCOMPARE(list->Row(bob).Unread, 2);
    QCOMPARE(sidebar()->GroupList()->Row(0).Unread, 5);

    clickRow(list, bob);
    QCOMPARE(opened_, QStringList{"chat:bob"});
    QCOMPARE(app_->Conversations->unread("bob"), 0);
    // The count's change reaches the row as an event, on a later turn.
    QTRY_COMPARE(list->Row(bob).Unread, 0);
    clickRow(sidebar()->GroupList(), 0);
    QCOMPARE(opened_.last(), QString("chat:g-1"));
    QTRY_COMPARE(sidebar()->GroupList()->Row(0).Unread, 0);
  }

  void onlineNowListsWhoIsOnline_data() {
    QTest::addColumn<QStringList>("statuses");  // of a, b, c
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("nobody") << QStringList{"Offline", "Invisible", ""} << QStringList{};
    QTest::newRow("signed-in states")
        << QStringList{"Online", "Away", "Do Not Disturb"} << QStringList{"a", "b", "c"};
    QTest::newRow("mixed") << QStringList{"Offline", "DND", "online"} << QStringList{"b"};
  }

  void onlineNowListsWhoIsOnline() {
    QFETCH(QStringList, statuses);
    QFETCH(QStringList, expected);
    app::ShowMainWindow(*app_);
    auto* panel = static_cast<ui::OnlineNowList*>(
        app::NewOnlineNowPanel(app::MakeMainWindowContext(*app_), window()));
    auto* empty = panel->findChild<QLabel*>();
    QCOMPARE(empty->text(), QString("No contacts online"));
    QVERIFY(!empty->isHidden());  // only the echo entry so far

    const char* names[] = {"a", "b", "c"};
    for (const char* name : names) store::InsertContact(app_->session().db(), name);
    app_->session().contacts().loadFriends();
    // Shown as received until the next reload.
    for (int i = 0; i < 3; ++i)
      app_->session().contacts().updateFriendStatus(names[i], statuses[i].toStdString());
    app_->Shell.refreshSidebar();
    QStringList shown;
    for (int i = 0; i < panel->List()->RowCount(); ++i) shown << panel->List()->Row(i).Key;
    QCOMPARE(shown, expected);
    QCOMPARE(empty->isHidden(), !expected.isEmpty());
  }

  void directoryResultsAppearInTheContactsTab() {
    store::InsertContact(app_->session().db(), "bob");
    app::ShowMainWindow(*app_);
    app_->session().contacts().setDiscovered({"me", "bob", "zed"});  // raises the refresh itself
    QCOMPARE(sidebar()->findChild<QTabWidget*>("sidebarTabs")->currentIndex(), 1);
    QList<QWidget*> rows = sidebar()->findChildren<QWidget*>("directoryRow");
    QCOMPARE(rows.size(), 2);  // the user's own name is left out
    QCOMPARE(rows[0]->findChild<QLabel*>()->text(), QString("bob"));
    QVERIFY(!rows[0]->findChild<QPushButton*>()->isEnabled());
    QVERIFY(rows[1]->findChild<QPushButton*>()->isEnabled());
  }

  void homeButtonLeavesTheHomeViewAlone() {
    QWidget* home = new QLabel("home");
    app_->Shell.buildHomeView = [home] { return home; };
    app::ShowMainWindow(*app_);
    auto* stack = qobject_cast<QStackedWidget*>(app_->Main.contentStack.data());
    QCOMPARE(stack->currentWidget(), home);
    QPointer<QWidget> chat = new QLabel("chat");
    stack->addWidget(chat);
    stack->setCurrentWidget(chat);
    window()->findChild<QPushButton*>("homeButton")->click();
    QCOMPARE(stack->count(), 1);
    QCOMPARE(stack->currentWidget(), home);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(chat.isNull());
  }

  void friendRequestAnswers_data() {
    QTest::addColumn<bool>("accept");
    QTest::newRow("yes") << true;
    QTest::newRow("no") << false;
  }

  void friendRequestAnswers() {
    QFETCH(bool, accept);
    QVERIFY(app::showFriendRequestDialog(app::MakeContactDialogContext(*app_), "carol") ==
            nullptr);  // no main window yet
    app::ShowMainWindow(*app_);
    app_->session().contacts().replacePendingRequests({"carol", "dan", "carol"});
    app_->session().contacts().takeUnoffered();  // the dialogs below stand for the offers
    QMessageBox* box =
        app::showFriendRequestDialog(app::MakeContactDialogContext(*app_), "<i>carol</i>");
    QCOMPARE(box->text(), QString("<i>carol</i> wants to add you as a contact.\nAccept?"));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QCOMPARE(box->windowTitle(), QString("Friend Request"));
    box->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    box = app::showFriendRequestDialog(app::MakeContactDialogContext(*app_), "carol");
    box->button(accept ? QMessageBox::Yes : QMessageBox::No)->click();
    QTRY_COMPARE(app_->session().contacts().pendingInbound(),
                 (std::vector<std::string>{"dan", "carol"}));
    ui::ContactListView* list = sidebar()->ContactList();
    QTRY_COMPARE(rowOf(list, "carol") > 0, accept);
  }

  void addContactSendsTheNameAsTyped() {
    QVERIFY(app::showAddContactDialog(app::MakeContactDialogContext(*app_)) == nullptr);
    app::ShowMainWindow(*app_);
    QDialog* dialog = app::showAddContactDialog(app::MakeContactDialogContext(*app_));
    QCOMPARE(dialog->windowTitle(), QString("Add Contact"));
    auto* name = dialog->findChild<QLineEdit*>("veltoName");
    QCOMPARE(name->placeholderText(), QString("Enter Velto name..."));
    auto* send = dialog->findChild<QPushButton*>("sendRequest");
    QVERIFY(!send->isEnabled());  // an empty field sends nothing
    name->setText(" zed");
    send->click();
    QMessageBox* info = nullptr;
    QTRY_VERIFY((info = window()->findChild<QMessageBox*>()) != nullptr);
    QCOMPARE(info->windowTitle(), QString("Velto"));
    QCOMPARE(info->text(), QString("Friend request sent to  zed"));
  }

  void signOutClosesForgetsAndOpensSignIn() {
    int signIns = 0;
    app_->Shell.openSignIn = [&signIns] { ++signIns; };
    app::ShowMainWindow(*app_);
    QPointer<QWidget> main = app_->Main.window;
    menuItem(window(), "Velto™", "Sign Out")->trigger();
    QVERIFY(app_->Main.window.isNull());
    QVERIFY(!main->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(signIns, 1, 10000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(main.isNull());
    QVERIFY(!app_->session().link().signedIn());
  }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
