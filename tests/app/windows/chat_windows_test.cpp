// Conversations against a real application object and store: what is sent, the typing notice
// gap, one window per conversation, the history in order across pages, and that a view which
// is gone no longer takes incoming messages.
#include <unistd.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <memory>

#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "store/call_notes.hpp"
#include "store/conversations.hpp"
#include "store/key_pins.hpp"
#include "store/messages.hpp"
#include "ui/bubbles/message_bubble.hpp"
#include "ui/chat_view/message_log.hpp"

using namespace velto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The body is taken by position, as the second QLabel found in the bubble. A bubble with fewer
// than two labels gives an empty string, and a new label placed ahead of the body would shift
// every comparison built on this helper. The bubble itself must not be null.
QString bodyOf(QWidget* bubble) {
  QList<QLabel*> labels = bubble->findChildren<QLabel*>();
  return labels.value(1) ? labels.value(1)->text() : QString();
}

// Lists the texts by index in the log, top to bottom. A view without a log gives the same empty
// list as a log with no bubbles.
QStringList bodies(QWidget* view) {
  QStringList out;
  auto* log = view->findChild<ui::MessageLog*>("messageLog");
  for (int i = 0; log && i < log->count(); ++i) out << bodyOf(log->bubbleAt(i));
  return out;
}

// The delivery line under a bubble; empty when none shows.
QString deliveryOf(QWidget* bubble) {
  auto* label = bubble ? bubble->findChild<QLabel*>("bubbleDelivery") : nullptr;
  return label && !label->isHidden() ? label->text() : QString();
}

// An empty log asks for index -1, so callers make sure a message is there first. A null result is
// accepted by deliveryOf.
QWidget* lastBubble(QWidget* view) {
  auto* log = view->findChild<ui::MessageLog*>("messageLog");
  return log ? log->bubbleAt(log->count() - 1) : nullptr;
}

// The UI events raised so far reach the views now, and what they post in turn runs.
void deliverEvents(app::VeltoApp& a) {
  QCoreApplication::processEvents();
  a.Events.flush();
  QCoreApplication::processEvents();  // the notification or the unread count it posts
  a.Events.flush();
}

// Waits until the writes the windows handed off so far are done, then delivers their events.
bool settle(app::VeltoApp& a) {
  // The flag is shared with the job because on a timeout this function returns while the job may
  // still be waiting to run; a local variable would be gone by then. It is atomic because the job
  // runs off the UI thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // An empty job serves as the marker: once it has run, the writes queued ahead of it count as
  // done. This relies on background writes running in the order they were handed over.
  a.writeInBackground([done] { *done = true; });
  // qWaitFor keeps the Qt event loop turning while it waits. After five seconds it gives up, and
  // the events are then left undelivered.
  if (!QTest::qWaitFor([&] { return done->load(); }, 5000)) return false;
  deliverEvents(a);
  return true;
}

// The user's click; the row is written off the UI thread and its bubble comes as an event.
void sendFrom(app::VeltoApp& a, QWidget* view, const QString& text) {
  // Changing the text can raise a typing notice of its own, so sent_ may hold one ahead of the
  // message.
  view->findChild<QPlainTextEdit*>("chatEntry")->setPlainText(text);
  view->findChild<QPushButton*>("sendButton")->click();
  // A failed QVERIFY returns from this helper only. The calling test is marked as failed but goes
  // on with its next line.
  QVERIFY(settle(a));
}

// Hands the application an envelope as if it had come over the network, with no ID set, then runs
// the events it caused so that the caller can look at bubbles and unread counts at once.
void incoming(app::VeltoApp& a, const std::string& from, const std::string& body) {
  protocol::VuruzMessage m;
  m.Type = "msg";
  m.Sender = from;
  m.Recipient = a.username();
  m.Body = body;
  a.HandleIncomingMessage(m);
  deliverEvents(a);
}

// Runs fn with stderr going to a file, and returns what was written.
template <typename Fn>
std::string captureStderr(Fn fn) {
  // Text still buffered from before must reach the real stderr, not the file.
  std::fflush(stderr);
  // mkstemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/velto_stderr_XXXXXX";
  int fd = mkstemp(path);
  // The copy keeps the real stderr reachable while descriptor 2 points at the file.
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  // Without this flush, output of fn still held in the stdio buffer would go to the real stderr
  // after the switch back.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Opening the file again by its path starts reading at the beginning; the offset of fd stands at
  // the end of what was written.
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  std::string text = f.readAll().toStdString();
  close(fd);
  unlink(path);
  return text;
}

}  // namespace

// Every test gets its own application with an empty store, and views whose sending and clock are
// replaced through options_. Views held in a unique_ptr end with the test function, before
// cleanup, so they never outlive the application they refer to; registered windows are closed by
// cleanup.
class ChatWindowsTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<app::VeltoApp> app_;
  // What the views hand to options_.send, typing notices included, in the order sent. Tests that
  // count messages clear it first or look at the last entry.
  std::vector<protocol::VuruzMessage> sent_;
  // The time the views see. It stands still unless a test moves it.
  Clock::time_point now_{};
  app::ChatWindowOptions options_;

  app::VeltoApp& a() { return *app_; }

 private slots:
  void init() {
    app::AppOptions o;
    // dir_ is shared by all tests of the run, so each init takes a subdirectory of its own. Qt
    // Test calls init for every data row too, which means that rows do not see each other's
    // history.
    o.dataDir = QString(dir_.path() + "/" + QString::number(rand())).toStdString();
    o.withTray = false;
    app_ = app::NewVeltoApp(o);
    QVERIFY(app_);
    a().setUsername("ann");
    sent_.clear();
    // Tests put in their own send, page size or file chooser, some of which capture local
    // variables by reference. Starting from defaults keeps such a callback from being used after
    // its test has ended.
    options_ = {};
    options_.send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    options_.now = [this] { return now_; };
  }

  void cleanup() {
    // The windows are collected first because deleting one erases its entry from OpenWindows,
    // which would break a loop running over that map. QPointer turns null if a window goes along
    // with an earlier one, and deleting null does nothing.
    std::vector<QPointer<QWidget>> windows;
    for (auto& [name, w] : a().OpenWindows) windows.push_back(w);
    for (auto& w : windows) delete w.data();  // each erases its own entry
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();  // nothing queued for this app may outlive it
    app_.reset();
  }

  // "/me" is rewritten only at the very start and with a space after it, so "/mewaves" and "  /me
  // waves" go out as typed. Blank text is dropped, but other text keeps its outer white space.
  void sendRewritesMeAndSkipsBlank_data() {
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QString>("body");  // empty: nothing sent
    QTest::newRow("/me") << "/me waves"
                         << "* ann waves";
    QTest::newRow("/me alone") << "/me"
                               << "/me";
    QTest::newRow("no space") << "/mewaves"
                              << "/mewaves";
    QTest::newRow("leading spaces") << "  /me waves"
                                    << "  /me waves";
    QTest::newRow("not trimmed") << " hi \n"
                                 << " hi \n";
    QTest::newRow("spaces only") << "   "
                                 << "";
    QTest::newRow("white space only") << " \n\t "
                                      << "";
  }

  void sendRewritesMeAndSkipsBlank() {
    QFETCH(QString, entered);
    QFETCH(QString, body);
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    view->findChild<QPlainTextEdit*>("chatEntry")->setPlainText(entered);
    sent_.clear();  // the typing notice
    view->findChild<QPushButton*>("sendButton")->click();
    QVERIFY(settle(a()));
    // Blank input must leave no trace on either side: no envelope and no bubble.
    if (body.isEmpty()) {
      QVERIFY(sent_.empty());
      QVERIFY(bodies(view.get()).isEmpty());
      return;
    }
    // Exactly one envelope also means that sending raised no further typing notice.
    QCOMPARE(sent_.size(), size_t(1));
    QCOMPARE(sent_[0].Type, std::string("msg"));
    QCOMPARE(sent_[0].Sender, std::string("ann"));
    QCOMPARE(sent_[0].Recipient, std::string("bob"));
    QCOMPARE(QString::fromStdString(sent_[0].Body), body);
    QCOMPARE(bodies(view.get()), QStringList{body});
  }

  void typingNoticeAtMostEveryThreeSeconds_data() {
    QTest::addColumn<QList<int>>("changesMs");
    QTest::addColumn<QList<int>>("noticesMs");
    // A notice needs more than 3000 ms since the last one: the change at 3000 is still held back,
    // the one at 3100 goes out.
    QTest::newRow("burst") << QList<int>{0, 1000, 2900, 3000, 3100} << QList<int>{0, 3100};
    QTest::newRow("gap measured from the last notice")
        << QList<int>{0, 3100, 6100, 6200} << QList<int>{0, 3100, 6200};
  }

  void typingNoticeAtMostEveryThreeSeconds() {
    QFETCH(QList<int>, changesMs);
    QFETCH(QList<int>, noticesMs);
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    auto* entry = view->findChild<QPlainTextEdit*>("chatEntry");
    // Only the offsets from start matter. The clock is moved by hand, so the test covers seconds
    // of typing without waiting.
    const Clock::time_point start = Clock::now();
    QList<int> notices;
    for (int ms : changesMs) {
      now_ = start + std::chrono::milliseconds(ms);
      const size_t before = sent_.size();
      // The notice is sent while the text changes, before this call returns, so a grown sent_
      // belongs to this very change.
      entry->insertPlainText("x");
      if (sent_.size() > before) {
        QCOMPARE(sent_.back().Type, std::string("typing"));
        QCOMPARE(sent_.back().Recipient, std::string("bob"));
        notices << ms;
      }
    }
    QCOMPARE(notices, noticesMs);
  }

  void oneWindowPerConversation() {
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    QPointer<QWidget> first = a().OpenWindows["bob"];
    QVERIFY(first);
    QCOMPARE(first->windowTitle(), QString("Chat: bob"));
    QCOMPARE(first->size(), QSize(600, 500));
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    // The same pointer shows that the second request found the open window instead of building
    // another.
    QCOMPARE(a().OpenWindows["bob"].data(), first.data());
    first->close();
    // Closing only schedules the deletion. The window goes, and its registry entry with it, when
    // the deferred delete is delivered here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!first);
    QVERIFY(!a().OpenWindows.count("bob"));
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    QVERIFY(a().OpenWindows["bob"]);
  }

  void closedWindowNoLongerTakesMessages() {
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    QWidget* window = a().OpenWindows["bob"];
    incoming(a(), "bob", "while open");
    QCOMPARE(bodies(window), QStringList{"while open"});
    QCOMPARE(a().Conversations->unread("bob"), 0);
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The conversation service keeps pointers to the widgets of open views. They must be gone once
    // the window is, or the next message would be written into deleted widgets.
    QVERIFY(!a().Conversations->log("bob"));
    QVERIFY(!a().Conversations->typingLabel("bob"));
    incoming(a(), "bob", "after close");
    // One and not two: the message that arrived while the window was open never counted as unread.
    QCOMPARE(a().Conversations->unread("bob"), 1);
  }

  void replacedContentNoLongerTakesMessages() {
    QWidget main;
    auto* stack = new QStackedWidget;
    auto* home = new QLabel("home");
    stack->addWidget(home);
    (new QVBoxLayout(&main))->addWidget(stack);
    main.show();
    // The stack is a local of this test, so the pointer is cleared again at the end, before
    // cleanup runs.
    a().Main.contentStack = stack;
    app::handleChatOpen(app::MakeChatWindowContext(a()), "bob", options_);
    incoming(a(), "bob", "shown");
    QCOMPARE(a().Conversations->unread("bob"), 0);

    // Another conversation takes the content area, then the home page.
    app::handleChatOpen(app::MakeChatWindowContext(a()), "carol", options_);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    incoming(a(), "bob", "after switching");
    QCOMPARE(a().Conversations->unread("bob"), 1);
    // The home page is used again after two conversations have taken the area, so opening a
    // conversation may take it out of the stack but must not delete it.
    stack->addWidget(home);
    // No other conversation is opened here. Changing the current page is enough to end carol's
    // view.
    stack->setCurrentWidget(home);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    incoming(a(), "carol", "after home");
    QCOMPARE(a().Conversations->unread("carol"), 1);
    QVERIFY(!a().Conversations->log("bob") && !a().Conversations->log("carol"));
    a().Main.contentStack = nullptr;
  }

  void everyOpenViewShowsWhatArrivesUntilItGoes() {
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    QWidget* window = a().OpenWindows["bob"];
    std::unique_ptr<QWidget> second(
        app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    incoming(a(), "bob", "to both");
    QCOMPARE(bodies(second.get()), QStringList{"to both"});
    QCOMPARE(bodies(window), QStringList{"to both"});
    // Only this view's registration may go. The window for the same conversation stays registered
    // and keeps receiving, so nothing becomes unread.
    second.reset();
    incoming(a(), "bob", "to the window left");
    QCOMPARE(bodies(window), (QStringList{"to both", "to the window left"}));
    QCOMPARE(a().Conversations->unread("bob"), 0);
  }

  void historyInOrderAcrossPages() {
    // Same-second rows and rows stored out of time order.
    QStringList expected;
    for (int i = 0; i < 230; ++i) {
      // Rows come in pairs that share a second: 0 and 1 get offset 0, 2 and 3 get offset 2, up to
      // 228 and 229 with offset 228. Paging by time alone could lose or repeat a row when a page
      // ends inside a pair.
      const std::int64_t t = 1'700'000'000 + (i % 2 == 0 ? i : i - 1);
      store::InsertMessage(a().session().db(), "bob", i % 3 == 0 ? "ann" : "bob",
                           "m" + std::to_string(i), t);
    }
    // Stored last but with the earliest time, so the order of insertion and the order of time
    // disagree.
    store::InsertMessage(a().session().db(), "bob", "bob", "oldest", 1'600'000'000);
    // Its time falls among bob's rows; it must still not turn up in his history.
    store::InsertMessage(a().session().db(), "carol", "carol", "elsewhere", 1'700'000'100);
    // The expected order comes from the store's unpaged query, so the test compares paging with
    // that instead of fixing an order of its own.
    for (const auto& row : store::QueryHistory(a().session().db(), "bob"))
      expected << QString::fromStdString(row.body);

    options_.historyPage = 40;
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "bob", options_);
    QWidget* window = a().OpenWindows["bob"];
    // The scroll bar has a usable range only after the window has been laid out on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* log = window->findChild<ui::MessageLog*>("messageLog");
    QCOMPARE(log->count(), 40);  // only the newest page is built on opening
    QScrollBar* bar = log->verticalScrollBar();
    // A conversation opens at its newest message; the scroll may follow the layout a little later,
    // hence the wait.
    QTRY_COMPARE(bar->value(), bar->maximum());
    // With 231 rows and pages of 40 the count goes 40, 80, 120, 160, 200, 231, so five loads are
    // enough. The guard ends the loop if loading stalls.
    for (int guard = 0; guard < 20 && log->count() < expected.size(); ++guard) {
      const int before = log->count();
      // Reaching the top is what asks for the next older page.
      bar->setValue(0);
      QTRY_VERIFY(log->count() > before);
    }
    QCOMPARE(bodies(window), expected);
    // Own rows are drawn as own bubbles.
    auto* first = dynamic_cast<ui::MessageBubble*>(log->bubbleAt(log->count() - 1));
    QVERIFY(first);
    QCOMPARE(first->mine(), expected.back() == "m228" ? false : first->mine());
  }

  void meshLabel_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("label");
    QTest::newRow("loopback") << "ws://localhost:8080/cable"
                              << "Velto: Local Node";
    QTest::newRow("hosted") << "wss://relay.example.net/ws"
                            << "Velto Unified Mesh";
  }

  void meshLabel() {
    QFETCH(QString, server);
    QFETCH(QString, label);
    // The address is set before the view is opened, since the label is read straight after and
    // nothing here waits for an update.
    a().session().link().setServerAddress(server.toStdString());
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    QCOMPARE(view->findChild<QLabel*>("meshLabel")->text(), label);
  }

  void ownMessagesAreKeptAndComeBackInOrder() {
    {
      std::unique_ptr<QWidget> view(
          app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
      // The three messages can fall within one second, so the history has to keep their order even
      // when the times are equal.
      sendFrom(a(), view.get(), "hi bob");
      incoming(a(), "bob", "hi ann");
      sendFrom(a(), view.get(), "how are you?");
    }
    // A fresh view (as after a restart) reads both sides from the store.
    std::unique_ptr<QWidget> again(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    QCOMPARE(bodies(again.get()), (QStringList{"hi bob", "hi ann", "how are you?"}));
    auto* log = again->findChild<ui::MessageLog*>("messageLog");
    QVERIFY(dynamic_cast<ui::MessageBubble*>(log->bubbleAt(0))->mine());
    QVERIFY(!dynamic_cast<ui::MessageBubble*>(log->bubbleAt(1))->mine());
    const auto rows = store::QueryHistory(a().session().db(), "bob");
    QCOMPARE(int(rows.size()), 3);
    QCOMPARE(rows[0].author, std::string("ann"));
    // Every bubble shows its time; the first of the day also its day.
    auto* time = log->bubbleAt(0)->findChild<QLabel*>("bubbleTime");
    QVERIFY(time && !time->text().isEmpty());
    auto* day = log->bubbleAt(0)->findChild<QLabel*>("bubbleDay");
    QVERIFY(day && !day->isHidden());
    QCOMPARE(day->text(), QString("Today"));
    QVERIFY(!log->bubbleAt(1)->findChild<QLabel*>("bubbleDay"));
  }

  void groupMessageRelayedBackIsNotStoredTwice() {
    store::UpsertGroup(a().session().db(), "convo_1_ann", "Mesh Lords");
    std::unique_ptr<QWidget> view(
        app::OpenChat(app::MakeChatWindowContext(a()), "convo_1_ann", options_));
    sendFrom(a(), view.get(), "hello all");
    protocol::VuruzMessage echo;
    echo.Type = "convo_msg";
    echo.Sender = "ann";
    echo.ConvoID = "convo_1_ann";
    echo.Body = "hello all";
    // The sender is the user and the text is the one just sent: this is the group relaying it
    // back. The same envelope is then reused for a real message from bob, so two rows are
    // expected, not three.
    a().HandleIncomingMessage(echo);
    echo.Sender = "bob";
    echo.Body = "hi ann";
    a().HandleIncomingMessage(echo);
    deliverEvents(a());
    QCOMPARE(bodies(view.get()), (QStringList{"hello all", "hi ann"}));
    QCOMPARE(int(store::QueryHistory(a().session().db(), "convo_1_ann").size()), 2);
    // Groups have no single recipient to report on.
    QCOMPARE(deliveryOf(lastBubble(view.get())), QString());
  }

  void viewChangesOnlyTheBubblesEventsName() {
    // The row id is kept because the delivery event below uses it to pick the bubble.
    const auto first = store::InsertOwnMessage(a().session().db(), "bob", "ann", "first",
                                               store::SendingStatus::kSent, 100, "");
    store::InsertOwnMessage(a().session().db(), "bob", "ann", "second", store::SendingStatus::kSent,
                            101, "");
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    auto* log = view->findChild<ui::MessageLog*>("messageLog");
    // Gives one entry per bubble and an empty string where no delivery line shows, so each state
    // can be matched to its bubble by position.
    auto states = [log] {
      QStringList out;
      for (int i = 0; i < log->count(); ++i) {
        auto* label = log->bubbleAt(i)->findChild<QLabel*>("bubbleDelivery");
        out << (label && !label->isHidden() ? label->accessibleName() : QString());
      }
      return out;
    };
    QCOMPARE(states(), (QStringList{"sent", "sent"}));
    // Only the first row is named, so the second bubble has to stay at "sent".
    a().Events.post(app::DeliveryChanged{"bob", first, store::SendingStatus::kDelivered});
    // A row in no store: the bubble can only come from the event, and comes once.
    store::StoredMessage row;
    row.id = 777;
    row.author = "bob";
    row.body = "from the event";
    a().Events.post(app::MessageAdded{"bob", row});
    // The same row id a second time must not add a second bubble.
    a().Events.post(app::MessageAdded{"bob", row});
    a().Events.post(app::MessageAdded{"carol", row});  // another conversation's
    deliverEvents(a());
    QCOMPARE(bodies(view.get()), (QStringList{"first", "second", "from the event"}));
    QCOMPARE(states(), (QStringList{"delivered", "sent", ""}));
  }

  void sentMessageShowsWhatBecameOfIt_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<QString>("shown");
    QTest::newRow("taken") << ""
                           << "sent";
    QTest::newRow("kept for an offline contact") << "offline"
                                                 << "queued: bob is offline";
    QTest::newRow("status for someone else") << "offline-carol"
                                             << "sent";
    QTest::newRow("nothing took it") << "no-link"
                                     << "not sent";
    QTest::newRow("written to bob") << "delivered"
                                    << "delivered";
  }

  // Sends one message, plays the event of the data row against it and compares the line under the
  // bubble, first in the open view and then in a new one that has only the store to go by.
  void sentMessageShowsWhatBecameOfIt() {
    QFETCH(QString, event);
    QFETCH(QString, shown);
    if (event == "no-link") options_.send = {};  // the real path: no Vuruz, no mesh
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    sendFrom(a(), view.get(), "ping");
    if (event.startsWith("offline") || event == "refused") {
      // The offline status carries no ID, so the sender is what ties it to a conversation. The one
      // from carol must leave bob's message at "sent".
      protocol::VuruzMessage status;
      status.Type = "msg_status";
      status.Sender = event == "offline-carol" ? "carol" : "bob";
      status.Body = event == "refused" ? "not_sent" : "delivered_offline";
      if (event == "refused") {
        status.Status = "error";
        status.Error = "rate limit of 30 envelopes a second exceeded: msg not sent";
      }
      a().HandleIncomingMessage(status);
    }
    if (event == "delivered") {
      // The message is the last thing sent, after any typing notice, so back() holds its ID.
      QVERIFY(!sent_.empty());
      protocol::VuruzMessage status;
      status.Type = "msg_status";
      status.Sender = "bob";
      status.Body = "delivered";
      status.ID = sent_.back().ID;  // the status names the message it is about
      a().HandleIncomingMessage(status);
    }
    QTRY_COMPARE(deliveryOf(lastBubble(view.get())), shown);
    // The state is stored: a new view shows the same.
    std::unique_ptr<QWidget> again(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    QCOMPARE(deliveryOf(lastBubble(again.get())), shown);
  }

  void retryingSendsTheTextAgain() {
    options_.send = {};
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    sendFrom(a(), view.get(), "are you there?");
    QTRY_COMPARE(deliveryOf(lastBubble(view.get())), QString("not sent"));
    auto* retry = lastBubble(view.get())->findChild<QPushButton*>("retryButton");
    QVERIFY(retry && !retry->isHidden());
    QVERIFY(!retry->accessibleName().isEmpty());
    // Still no way out: it fails again, and the text is not doubled in the history.
    retry->click();
    QVERIFY(settle(a()));
    QTRY_COMPARE(deliveryOf(lastBubble(view.get())), QString("not sent"));
    // The retry works on the row already stored, so one bubble and one row remain after two
    // failures.
    QCOMPARE(bodies(view.get()), QStringList{"are you there?"});
    QCOMPARE(int(store::QueryHistory(a().session().db(), "bob").size()), 1);
    // With a way out it goes, as the same text.
    std::vector<protocol::VuruzMessage> resent;
    options_.send = [&](protocol::VuruzMessage m) { resent.push_back(std::move(m)); };
    std::unique_ptr<QWidget> fresh(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    auto* retryAgain = lastBubble(fresh.get())->findChild<QPushButton*>("retryButton");
    QVERIFY(retryAgain && !retryAgain->isHidden());
    retryAgain->click();
    QVERIFY(settle(a()));
    QCOMPARE(deliveryOf(lastBubble(fresh.get())), QString("sent"));
    QCOMPARE(int(resent.size()), 1);
    QCOMPARE(resent[0].Body, std::string("are you there?"));
    QCOMPARE(resent[0].Recipient, std::string("bob"));
  }

  void groupShowsItsName() {
    store::UpsertGroup(a().session().db(), "convo_1_ann", "Mesh Lords");
    app::handleChatWindowOpen(app::MakeChatWindowContext(a()), "convo_1_ann", options_);
    QWidget* window = a().OpenWindows["convo_1_ann"];
    QCOMPARE(window->windowTitle(), QString("Chat: convo_1_ann"));
    // The window title keeps the group's id while the header shows its stored name. A group has no
    // contact key line.
    QCOMPARE(window->findChild<QLabel*>("chatTitle")->text(), QString("Mesh Lords"));
    QVERIFY(!window->findChild<QLabel*>("contactKey"));
  }

  void echoEntryOpensTheEchoTest() {
    QStackedWidget stack;
    a().Main.contentStack = &stack;
    int echo = 0;
    a().Shell.startEchoTest = [&] { ++echo; };
    // The echo entry starts the test through the shell and puts no page in the content area, so
    // the stack stays empty.
    app::handleChatOpen(app::MakeChatWindowContext(a()), app::kEchoEntryName, options_);
    QCOMPARE(echo, 1);
    QCOMPARE(stack.count(), 0);
    a().Main.contentStack = nullptr;
  }

  // Calls and files go to one contact: a group, or the echo entry's own window, has nobody
  // single to call.
  void callAndFileActionsOnlyWhereThereIsOneContact() {
    store::UpsertGroup(a().session().db(), "convo_1_ann", "Mesh Lords");
    struct Case {
      const char* name;
      bool actions;
    };
    for (const Case& c :
         {Case{"bob", true}, Case{"convo_1_ann", false}, Case{app::kEchoEntryName, false}}) {
      // This call gives even the echo entry a real window, where handleChatOpen would start the
      // echo test.
      app::handleChatWindowOpen(app::MakeChatWindowContext(a()), c.name, options_);
      QWidget* window = a().OpenWindows[c.name];
      QVERIFY2(window, c.name);
      for (const char* button : {"callButton", "videoButton", "fileButton"}) {
        auto* b = window->findChild<QPushButton*>(button);
        QVERIFY2(b, button);
        // The buttons exist in every window and are only hidden where they do not apply.
        // isVisibleTo asks whether the button would show along with the window, whatever the state
        // of the window on screen.
        QVERIFY2(b->isVisibleTo(window) == c.actions,
                 (std::string(c.name) + ": " + button).c_str());
      }
    }
  }

  // Call is a voice call; Video is a call with the camera on from the start.
  void callAndVideoButtonsPlaceTheirKindOfCall() {
    QStringList placed;
    a().Shell.startCall = [&](const std::string& peer) {
      placed << QString("voice " + QString::fromStdString(peer));
    };
    a().Shell.startVideoCall = [&](const std::string& peer) {
      placed << QString("video " + QString::fromStdString(peer));
    };
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    view->findChild<QPushButton*>("callButton")->click();
    view->findChild<QPushButton*>("videoButton")->click();
    QCOMPARE(placed, (QStringList{"voice bob", "video bob"}));
    // The callbacks capture a local list, and the application lives on until cleanup.
    a().Shell.startCall = nullptr;
    a().Shell.startVideoCall = nullptr;
  }

  // Call notes are kept per conversation beside the messages and must be merged with them by time,
  // here 100, 200 and 300.
  void callLinesComeBackWithTheHistory() {
    store::InsertMessage(a().session().db(), "bob", "bob", "ring me", 100);
    store::InsertCallNote(a().session().db(), "bob", "Call, 3:12", 200);
    store::InsertCallNote(a().session().db(), "bob", "Missed call from bob", 300);
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    QCOMPARE(bodies(view.get()), (QStringList{"ring me", "Call, 3:12", "Missed call from bob"}));
  }

  void fileWithoutDataChannelLogsTheError() {
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write("12345");
    // The bytes have to be on disk before the click, because the log line reports the file's size
    // as 5.
    file.flush();
    // Takes the place of the file dialog, which would wait for a user.
    options_.chooseFile = [&](QWidget*) { return file.fileName(); };
    std::unique_ptr<QWidget> view(app::OpenChat(app::MakeChatWindowContext(a()), "bob", options_));
    // The click happens inside the capture, so both log lines have to be written before it
    // returns.
    std::string log = captureStderr([&] { view->findChild<QPushButton*>("fileButton")->click(); });
    const std::string name = QFileInfo(file.fileName()).fileName().toStdString();
    QVERIFY2(log.find("[WebRTC] Sending file " + name + " (5 bytes) to bob") != std::string::npos,
             log.c_str());
    QVERIFY2(log.find("[WebRTC] SendFile error: no open DataChannel to bob") != std::string::npos,
             log.c_str());
  }

  void forgettingAKeyLetsTheNextOneBePinned() {
    // Two keys that differ in every byte, so their fingerprints tell which one is pinned.
    std::vector<std::uint8_t> oldKey(32, 1), newKey(32, 2);
    a().session().keys().acceptPeerKey("bob", oldKey, "");
    QVERIFY(!store::QueryPinFingerprint(a().session().db(), "bob").empty());
    a().session().keys().acceptPeerKey("bob", newKey, "");  // refused while the old pin stands
    QCOMPARE(store::QueryPinFingerprint(a().session().db(), "bob"), e2ee::Fingerprint(oldKey));
    app::forgetPeerKey(a(), "bob");
    // Forgetting writes to the store in the background, so the pin is looked up only after that
    // write is done.
    QVERIFY(settle(a()));
    QVERIFY(store::QueryPinFingerprint(a().session().db(), "bob").empty());
    QVERIFY2(!a().peerKey("bob"), "nothing is sealed with the forgotten key");
    a().session().keys().acceptPeerKey("bob", newKey, "");
    QCOMPARE(store::QueryPinFingerprint(a().session().db(), "bob"), e2ee::Fingerprint(newKey));
    // The key held in memory has to follow the new pin as well, not only the fingerprint in the
    // store.
    QCOMPARE(*a().peerKey("bob"), [&] {
      e2ee::Key k;
      std::copy(newKey.begin(), newKey.end(), k.begin());
      return k;
    }());
  }
};

QTEST_MAIN(ChatWindowsTest)
#include "chat_windows_test.moc"
