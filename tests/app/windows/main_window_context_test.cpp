// The main window on its own context: a real store read through its read-only connection, the
// real contacts and conversation services, no application object.
#include <QMainWindow>
#include <QTemporaryDir>
#include <QtTest>

#include "app/conversation_service.hpp"
#include "app/ui_events.hpp"
#include "app/windows/main_window.hpp"
#include "core/contacts_service.hpp"
#include "core/idle_presence.hpp"
#include "store/contacts.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/sidebar/sidebar.hpp"

using namespace velto;

class MainWindowContextTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<store::Database> reader_;
  app::PresenceState presence_;
  std::unique_ptr<app::ContactsService> contacts_;
  std::unique_ptr<app::ConversationService> conversations_;
  std::unique_ptr<app::UiEvents> events_;
  std::unique_ptr<app::ShellHooks> shell_;
  app::MainWindowState state_;
  std::vector<std::string> asked_;  // the shell commands run, in order

  app::MainWindowContext context() {
    app::MainWindowContext c{*contacts_, *conversations_, *reader_, state_, *events_, *shell_};
    c.username = [] { return std::string("ann"); };
    c.avatarPath = [] { return std::string(); };
    c.slicer = [] { return std::shared_ptr<const ui::AeroSlicer>(); };
    c.announcedPresence = [] { return std::string("Online"); };
    c.send = [](protocol::VuruzMessage) {};
    c.search = [](const std::string&) {};
    c.playSound = [](const std::string&) {};
    c.menu = [] {
      app::MainMenuContext m;
      m.compactMode = [] { return false; };
      m.splitMode = [] { return false; };
      return m;
    };
    c.contactDialogs = [this] {
      return app::ContactDialogContext{*contacts_, [this] { return state_.window.data(); }};
    };
    return c;
  }

 private slots:
  void init() {
    const std::string path = (dir_.path() + "/" + QString::number(rand()) + ".db").toStdString();
    db_ = store::Database::Open(path).db;
    QVERIFY(db_);
    store::CreateSchema(*db_);
    reader_ = store::Database::OpenReadOnly(path).db;
    QVERIFY(reader_);
    app::ContactsService::Links links;
    links.send = [](protocol::VuruzMessage) {};
    links.username = [] { return std::string("ann"); };
    contacts_ = std::make_unique<app::ContactsService>(*db_, presence_, std::move(links));
    conversations_ = std::make_unique<app::ConversationService>(std::chrono::milliseconds(3000));
    events_ = std::make_unique<app::UiEvents>();
    shell_ = std::make_unique<app::ShellHooks>();
    shell_->openChat = [this](const std::string& name) { asked_.push_back("open " + name); };
    shell_->startEchoTest = [this] { asked_.push_back("echo"); };
    asked_.clear();
  }

  void cleanup() {
    delete state_.window.data();
    shell_.reset();
    events_.reset();
    conversations_.reset();
    contacts_.reset();
    reader_.reset();
    db_.reset();
  }

  // The rows come from the read-only connection: what the services wrote shows there.
  void showsTheWindowFromTheStore() {
    for (const char* name : {"bob", "cara"}) store::InsertContact(*db_, name);
    store::InsertMessage(*db_, "cara", "cara", "lunch?", 100);
    bool shown = false;
    app::Subscription sub = shell_->mainWindowShown.subscribe([&] { shown = true; });
    app::ShowMainWindow(context());
    auto* window = qobject_cast<QMainWindow*>(state_.window.data());
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Velto™ - ann"));
    QVERIFY(shown);
    ui::VeltoSidebar* sidebar = app::CurrentSidebar(state_);
    QVERIFY(sidebar);
    QCOMPARE(state_.contactList.data(), static_cast<QWidget*>(sidebar->ContactList()));
    ui::ContactListView* list = sidebar->ContactList();
    QCOMPARE(list->RowCount(), 3);
    QCOMPARE(list->Row(0).Key, QString(app::kEchoName));
    QCOMPARE(list->Row(1).Key, QStringLiteral("cara"));
    QCOMPARE(list->Row(1).Preview, QStringLiteral("lunch?"));
    QCOMPARE(list->Row(2).Key, QStringLiteral("bob"));
  }

  // A selection clears the unread count and opens through the shell; the echo entry tests the
  // sound instead.
  void selectionOpensThroughTheShell() {
    store::InsertContact(*db_, "bob");
    app::ShowMainWindow(context());
    conversations_->setUnread("bob", 3);
    app::handleChatOpen(context(), "bob");
    QCOMPARE(conversations_->unread("bob"), 0);
    app::handleChatOpen(context(), app::kEchoName);
    app::handleChatWindowOpen(context(), app::kEchoName);  // the first selection already did
    QCOMPARE(asked_, (std::vector<std::string>{"open bob", "echo"}));
  }
};

QTEST_MAIN(MainWindowContextTest)
#include "main_window_context_test.moc"
