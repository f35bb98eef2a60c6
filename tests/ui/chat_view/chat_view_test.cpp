// The chat view's composer and header buttons, and the key strip's forget confirmation.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include "ui/chat_view/chat_view.hpp"

using namespace velto::ui;

namespace {

// Notes what the view reports. The callbacks made by props() refer to this object, so it must
// outlive the view.
struct Recorder {
  QStringList sent;
  int typing = 0, calls = 0, videos = 0, files = 0, forgets = 0;
};

ChatViewProps props(Recorder& r) {
  ChatViewProps p;
  p.Name = "bob";
  p.Status = "Active now";
  p.OnSend = [&r](const QString& t) { r.sent << t; };
  p.OnTyping = [&r] { ++r.typing; };
  p.OnCall = [&r] { ++r.calls; };
  p.OnVideo = [&r] { ++r.videos; };
  p.OnSendFile = [&r] { ++r.files; };
  // The values are matched by position: the second is the contact's fingerprint and the third the
  // user's own. Both are strings, so swapping them would still compile.
  p.Keys = {"bob", "0123456789abcdef", "fedcba9876543210", [&r] { ++r.forgets; }};
  return p;
}

template <typename T>
T* child(QWidget* root, const char* name) {
  T* w = root->findChild<T*>(name);
  // Ends the whole run, because a QVERIFY here would return only from this helper and can't hand
  // back a widget. Tests that expect a widget to be absent call findChild directly.
  if (w == nullptr) qFatal("no %s", name);
  return w;
}

}  // namespace

class ChatViewTest : public QObject {
  Q_OBJECT
 private slots:
  void sendButtonHandsOverWholeTextAndClears_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("multi-line") << "one\ntwo" << QStringList{"one\ntwo"};
    // The text isn't trimmed, so a body of three spaces is sent as it is. Only a truly empty entry
    // sends nothing, and then the callback isn't called at all.
    QTest::newRow("spaces count as text") << "   " << QStringList{"   "};
    QTest::newRow("empty sends nothing") << "" << QStringList{};
  }

  void sendButtonHandsOverWholeTextAndClears() {
    QFETCH(QString, text);
    QFETCH(QStringList, sent);
    Recorder r;
    // The container has no parent, so each test deletes it at its end.
    ChatView view = NewChatView(props(r));
    auto* entry = child<QPlainTextEdit>(view.Container, "chatEntry");
    entry->setPlainText(text);
    child<QPushButton>(view.Container, "sendButton")->click();
    QCOMPARE(r.sent, sent);
    QVERIFY(entry->toPlainText().isEmpty());
    delete view.Container;
  }

  void enterBreaksTheLineAndCtrlEnterSends() {
    Recorder r;
    ChatView view = NewChatView(props(r));
    auto* entry = child<QPlainTextEdit>(view.Container, "chatEntry");
    view.Container->show();
    entry->setFocus();
    QTest::keyClicks(entry, "hi");
    QTest::keyClick(entry, Qt::Key_Return);
    QTest::keyClicks(entry, "there");
    // Looked at before Ctrl+Enter is pressed, so a plain Enter that sent the text would show up
    // here.
    QCOMPARE(entry->toPlainText(), QString("hi\nthere"));
    QVERIFY(r.sent.isEmpty());
    QTest::keyClick(entry, Qt::Key_Return, Qt::ControlModifier);
    // The sent text ends at "there": the Return pressed with Ctrl must not add a line break of its
    // own.
    QCOMPARE(r.sent, QStringList{"hi\nthere"});
    QVERIFY(entry->toPlainText().isEmpty());
    delete view.Container;
  }

  void typingOnlyForNonEmptyText() {
    Recorder r;
    ChatView view = NewChatView(props(r));
    auto* entry = child<QPlainTextEdit>(view.Container, "chatEntry");
    entry->setPlainText("a");
    QCOMPARE(r.typing, 1);
    entry->clear();
    // Clearing changes the text too, but the count stays at 1 because an empty entry is not
    // reported as typing.
    QCOMPARE(r.typing, 1);
    delete view.Container;
  }

  void headerButtons() {
    Recorder r;
    ChatView view = NewChatView(props(r));
    child<QPushButton>(view.Container, "callButton")->click();
    child<QPushButton>(view.Container, "videoButton")->click();
    // The three counters below must each be exactly 1, so a click on this button may not trigger a
    // call, a video call or a file.
    child<QPushButton>(view.Container, "addButton")->click();
    child<QPushButton>(view.Container, "fileButton")->click();
    QCOMPARE(r.calls, 1);
    QCOMPARE(r.videos, 1);
    QCOMPARE(r.files, 1);
    QCOMPARE(child<QLabel>(view.Container, "chatTitle")->textFormat(), Qt::PlainText);
    delete view.Container;
  }

  void setCentreReplacesPlaceholder() {
    Recorder r;
    ChatView view = NewChatView(props(r));
    QVERIFY(view.Container->findChild<QLabel*>("placeholder"));
    auto* area = new QLabel("area");
    view.SetCentre(area);
    QCOMPARE(view.Centre, area);
    // No events run after SetCentre(), so the placeholder has to leave the widget tree at once. A
    // deletion merely put off until later would still let findChild see it.
    QVERIFY(!view.Container->findChild<QLabel*>("placeholder"));
    QVERIFY(view.Container->findChild<QPlainTextEdit*>("chatEntry"));
    delete view.Container;
  }

  void forgetKeyNeedsConfirmation_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("forgets");
    QTest::newRow("keep") << "Keep Key" << 0;
    QTest::newRow("forget") << "Forget Key" << 1;
  }

  void forgetKeyNeedsConfirmation() {
    QFETCH(QString, answer);
    QFETCH(int, forgets);
    Recorder r;
    ChatView view = NewChatView(props(r));
    view.Container->show();
    auto* contactKey = child<QLabel>(view.Container, "contactKey");
    // Sixteen digits are shown in groups of four, so "0123456789abcdef" reads "0123 4567 89ab
    // cdef".
    QVERIFY(contactKey->text().contains("0123 4567 89ab cdef"));
    QVERIFY(child<QLabel>(view.Container, "ownKey")->text().contains("fedc ba98 7654 3210"));
    auto* forget = child<QPushButton>(view.Container, "forgetKeyButton");
    forget->click();
    // The click only opens the question. It also has to return while the box is open, since the
    // test presses the box's button afterwards.
    QCOMPARE(r.forgets, 0);
    auto* box = view.Container->window()->findChild<QMessageBox*>("forgetKeyConfirmation");
    QVERIFY(box);
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* b : box->buttons())
      if (b->text() == answer) chosen = b;
    QVERIFY(chosen);
    chosen->click();
    QCOMPARE(r.forgets, forgets);
    // Forgetting hides the button and takes the digits out of the label. Keeping the key leaves
    // both as they were.
    QCOMPARE(forget->isHidden(), forgets == 1);
    QCOMPARE(contactKey->text().contains("0123"), forgets == 0);
    delete view.Container;
  }

  void noForgetWithoutPin() {
    Recorder r;
    ChatViewProps p = props(r);
    // Cleared before the view is built. With no fingerprint for the contact the button is never
    // created, unlike after forgetting, when it exists but is hidden.
    p.Keys.PeerFingerprint.clear();
    ChatView view = NewChatView(p);
    QVERIFY(!view.Container->findChild<QPushButton*>("forgetKeyButton"));
    delete view.Container;
  }

  void pulsarStartsHidden() {
    Recorder r;
    ChatView view = NewChatView(props(r));
    view.Container->show();
    // The container is shown first, so this can only be false because the pulsar itself is hidden
    // and not because its parent is.
    QVERIFY(!view.Pulsar.Container->isVisible());
    QCOMPARE(view.Pulsar.dots[0]->fill(), QColor(180, 180, 180, 255));
    QCOMPARE(view.Pulsar.dots[0]->size(), QSize(6, 6));
    delete view.Container;
  }
};

QTEST_MAIN(ChatViewTest)
#include "chat_view_test.moc"
