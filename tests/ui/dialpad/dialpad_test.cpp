/*
 * Drives the dialpad as a user would, by clicking its buttons and reading the text entry. Pad
 * builds the widget from its props, owns it, and finds buttons by the text on them. The cases
 * cover keys adding to the entry, the order of the grid, clearing, and handing the entered text to
 * the call handler.
 */
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "ui/dialpad/dialpad.hpp"

using namespace velto::ui;

namespace {

struct Pad {
  explicit Pad(DialpadProps props = {}) : widget(NewVeltoDialpad(std::move(props))) {}
  QLineEdit* entry() const { return widget->findChild<QLineEdit*>("dialpadEntry"); }
  QPushButton* button(const QString& text) const {
    for (QPushButton* b : widget->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  // A missing button marks the test as failed and returns from this helper only, so the calling
  // test carries on to its next line.
  void press(const QString& text) const {
    QPushButton* b = button(text);
    QVERIFY2(b, qPrintable(text));
    QTest::mouseClick(b, Qt::LeftButton);
  }
  std::unique_ptr<QWidget> widget;
};

}  // namespace

class DialpadTest : public QObject {
  Q_OBJECT
 private slots:
  void keyAppends_data() {
    QTest::addColumn<QString>("key");
    for (QChar c : QStringLiteral("123456789*0#")) QTest::newRow(QString(c).toUtf8()) << QString(c);
  }

  void keyAppends() {
    QFETCH(QString, key);
    Pad pad;
    pad.entry()->setText(QStringLiteral("+44 "));
    pad.entry()->setCursorPosition(0);  // keys append at the end, not at the cursor
    pad.press(key);
    QCOMPARE(pad.entry()->text(), QStringLiteral("+44 ") + key);
  }

  void keysInThreeColumns() {
    Pad pad;
    QGridLayout* grid = nullptr;
    for (QGridLayout* g : pad.widget->findChildren<QGridLayout*>()) {
      // The key grid is recognised by its twelve items, one for each key.
      if (g->count() == 12) grid = g;
    }
    QVERIFY(grid);
    QString order;
    // Reads the grid row by row from the left, so the last row adds "*0#" to the string.
    for (int r = 0; r < grid->rowCount(); ++r) {
      for (int c = 0; c < 3; ++c)
        order += qobject_cast<QPushButton*>(grid->itemAtPosition(r, c)->widget())->text();
    }
    QCOMPARE(order, QStringLiteral("123456789*0#"));
  }

  void sequenceThenClear() {
    Pad pad;
    pad.entry()->setText(QStringLiteral("55"));
    for (const char* k : {"1", "*", "0", "#"}) pad.press(QString::fromLatin1(k));
    QCOMPARE(pad.entry()->text(), QStringLiteral("551*0#"));
    // Clear empties the whole entry, including the "55" that was not typed with the keys, and
    // doesn't just remove the last character.
    pad.press(QStringLiteral("Clear"));
    QCOMPARE(pad.entry()->text(), QString());
  }

  void callHandsOverTheText_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("number") << "+1 555 0100";
    // An empty entry still places a call: the handler gets one empty string, which differs from
    // not being called.
    QTest::newRow("empty") << "";
    QTest::newRow("unchecked") << " abc*#  ";
  }

  void callHandsOverTheText() {
    QFETCH(QString, text);
    QStringList dialled;
    Pad pad({.OnCall = [&dialled](const QString& n) { dialled << n; }});
    pad.entry()->setText(text);
    pad.press(QStringLiteral("Call"));
    // Comparing the whole list also proves that one press calls the handler exactly once.
    QCOMPARE(dialled, QStringList{text});
    QCOMPARE(pad.entry()->text(), text);  // stays after the call is placed
  }

  void callWithoutHandler() {
    // The default props set no OnCall, so the press must pass without effect and leave the entry
    // alone.
    Pad pad;
    pad.entry()->setText(QStringLiteral("123"));
    pad.press(QStringLiteral("Call"));
    QCOMPARE(pad.entry()->text(), QStringLiteral("123"));
  }
};

QTEST_MAIN(DialpadTest)
#include "dialpad_test.moc"
