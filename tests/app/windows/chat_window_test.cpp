// A conversation on its own context: real store, real message and conversation services, no
// application object. Widgets are driven by what a screen reader hears.
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/conversation_service.hpp"
#include "app/windows/chat_windows.hpp"
#include "core/message_service.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/schema.hpp"

using namespace velto;

namespace {

QString spokenName(QWidget* w) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
  return iface ? iface->text(QAccessible::Name) : QString();
}

// The visible widget under root whose accessible name is name.
template <typename W = QWidget>
W* named(QWidget* root, const QString& name) {
  if (!root) return nullptr;
  for (W* w : root->findChildren<W*>())
    if (spokenName(w) == name && w->isVisibleTo(root)) return w;
  return nullptr;
}

void type(QWidget* view, const QString& text) {
  auto* entry = named<QPlainTextEdit>(view, "Message");
  QVERIFY(entry);
  entry->setPlainText(text);
}

void press(QWidget* view, const QString& name) {
  auto* b = named<QPushButton>(view, name);
  QVERIFY2(b, qPrintable("no button " + name));
  b->click();
}

// The delivery lines shown under the own bubbles, oldest first, as a screen reader hears them.
QStringList deliveries(QWidget* view) {
  QStringList out;
  for (auto* label : view->findChildren<QLabel*>("bubbleDelivery"))
    if (label->isVisibleTo(view)) out << spokenName(label);
  return out;
}

}  // namespace

class ChatWindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  std::unique_ptr<store::Database> db_;
  std::unique_ptr<app::ConversationService> conversations_;
  std::unique_ptr<app::MessageService> messages_;
  app::Subscription added_;
  app::Subscription deliveries_;
  app::WindowRegistry windows_;
  std::vector<protocol::VuruzMessage> sent_;
  std::vector<std::string> asked_;  // calls, echo tests
  QStackedWidget* content_ = nullptr;

  app::ChatWindowContext context() {
    app::ChatWindowContext c{*messages_, *conversations_, *db_};
    c.username = [] { return std::string("ann"); };
    c.send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    c.startCall = [this](const std::string& peer) { asked_.push_back("call " + peer); };
    c.startVideoCall = [this](const std::string& peer) { asked_.push_back("video " + peer); };
    c.startEchoTest = [this] { asked_.push_back("echo"); };
    c.contentHost = [this] { return static_cast<QWidget*>(content_); };
    c.windows = &windows_;
    return c;
  }

  std::vector<protocol::VuruzMessage> sentOfType(const std::string& type) const {
    std::vector<protocol::VuruzMessage> out;
    for (const auto& m : sent_)
      if (m.Type == type) out.push_back(m);
    return out;
  }

  void status(const std::string& id, const std::string& state) {
    protocol::VuruzMessage s;
    s.Type = "msg_status";
    s.Sender = "bob";
    s.ID = id;
    s.Body = state;
    messages_->OnStatus(s);
  }

 private slots:
  void init() {
    db_ = store::Database::Open((dir_.path() + "/" + QString::number(rand()) + ".db").toStdString())
              .db;
    QVERIFY(db_);
    store::CreateSchema(*db_);
    conversations_ = std::make_unique<app::ConversationService>(std::chrono::milliseconds(3000));
    app::MessageService::Links links;
    links.username = [] { return std::string("ann"); };
    links.send = [this](protocol::VuruzMessage m) { sent_.push_back(std::move(m)); };
    messages_ = std::make_unique<app::MessageService>(*db_, links);
    // As the application does: every new row and every state change reaches the open views.
    added_ = messages_->messageAdded.subscribe(
        [this](const app::MessageAdded& e) { conversations_->onMessageAdded(e, "ann"); });
    deliveries_ = messages_->deliveryChanged.subscribe([this](const app::DeliveryChanged& e) {
      conversations_->showDelivery(e.chat, e.row, int(e.state));
    });
    sent_.clear();
    asked_.clear();
    content_ = new QStackedWidget;
  }

  void cleanup() {
    std::vector<QPointer<QWidget>> open;
    for (auto& [name, w] : windows_) open.push_back(w);
    for (auto& w : open) delete w.data();
    delete content_;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    deliveries_ = {};
    added_ = {};
    messages_.reset();
    conversations_.reset();
    db_.reset();
  }

  // Send writes the row, then the envelope carries the row's id; the bubble says "sent".
  void sendStoresThenSendsWithTheRowsId() {
    std::unique_ptr<QWidget> view(app::OpenChat(context(), "bob"));
    type(view.get(), "hello bob");
    sent_.clear();  // the typing notice
    press(view.get(), "Send");
    const auto msgs = sentOfType("msg");
    QCOMPARE(msgs.size(), size_t(1));
    QCOMPARE(msgs[0].Body, std::string("hello bob"));
    const auto rows = store::QueryHistoryPage(*db_, "bob", 0, 10);
    QCOMPARE(rows.size(), size_t(1));
    QVERIFY(!msgs[0].ID.empty());
    QCOMPARE(store::MessageWithId(*db_, "bob", "ann", msgs[0].ID), rows[0].id);
    QCOMPARE(rows[0].status, store::SendingStatus::kSent);
    QCOMPARE(deliveries(view.get()), QStringList{"sent"});
  }

  // Two messages in flight whose statuses come back in the other order: each bubble ends with
  // its own state, and only the one not sent offers Retry, which sends it again under its id.
  void statusesInTheOtherOrderKeepTheirOwnState() {
    std::unique_ptr<QWidget> view(app::OpenChat(context(), "bob"));
    type(view.get(), "one");
    press(view.get(), "Send");
    type(view.get(), "two");
    press(view.get(), "Send");
    const auto msgs = sentOfType("msg");
    QCOMPARE(msgs.size(), size_t(2));
    status(msgs[1].ID, "delivered");
    status(msgs[0].ID, "not_sent");
    QCOMPARE(deliveries(view.get()), (QStringList{"not sent", "delivered"}));

    sent_.clear();
    press(view.get(), "Retry sending this message");
    const auto again = sentOfType("msg");
    QCOMPARE(again.size(), size_t(1));
    QCOMPARE(again[0].ID, msgs[0].ID);
    QCOMPARE(again[0].Body, std::string("one"));
    QCOMPARE(deliveries(view.get()), (QStringList{"sent", "delivered"}));
    QVERIFY(!named<QPushButton>(view.get(), "Retry sending this message"));
  }

  // The header's actions go to the context's callbacks; a group has neither call nor file.
  void headerActionsReachTheContext() {
    {
      std::unique_ptr<QWidget> view(app::OpenChat(context(), "bob"));
      press(view.get(), "Call");
      press(view.get(), "Video");
      QVERIFY(named<QPushButton>(view.get(), "Send a file"));
    }
    store::UpsertGroup(*db_, "convo_1_ann", "Mesh Lords");
    std::unique_ptr<QWidget> group(app::OpenChat(context(), "convo_1_ann"));
    QVERIFY(!named<QPushButton>(group.get(), "Call"));
    QVERIFY(!named<QPushButton>(group.get(), "Send a file"));
    app::handleChatOpen(context(), app::kEchoEntryName);
    QCOMPARE(asked_, (std::vector<std::string>{"call bob", "video bob", "echo"}));
  }

  // One window per conversation in the context's registry; a closed one leaves it, and what
  // arrives then counts as unread.
  void oneWindowPerConversation() {
    app::handleChatWindowOpen(context(), "bob");
    QPointer<QWidget> first = windows_["bob"];
    QVERIFY(first);
    app::handleChatWindowOpen(context(), "bob");
    QCOMPARE(windows_["bob"].data(), first.data());
    QVERIFY(conversations_->log("bob"));
    delete first.data();
    QVERIFY(!windows_.count("bob"));
    QVERIFY(messages_->Receive("bob", "bob", "anyone there?", ""));
    QCOMPARE(conversations_->unread("bob"), 1);
  }

  // In the content area the view replaces the page before it, which stops taking messages.
  void contentAreaKeepsOneConversation() {
    content_->show();
    app::handleChatOpen(context(), "bob");
    QVERIFY(conversations_->log("bob"));
    app::handleChatOpen(context(), "carol");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(content_->count(), 1);
    QVERIFY(!conversations_->log("bob"));
    QVERIFY(conversations_->log("carol"));
  }
};

QTEST_MAIN(ChatWindowTest)
#include "chat_window_test.moc"
