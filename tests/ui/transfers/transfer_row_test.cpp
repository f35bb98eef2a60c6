/*
 * Drives a TransferRow through setState and checks the child widgets, which are looked up by
 * object name, so renaming one breaks these tests. One table-driven test covers the visibility of
 * the bar and buttons, and the others cover accessible names, plain-text labels and the button
 * callbacks. Each test builds its own row, and those that check visibility or click call show()
 * first.
 */
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

#include "ui/transfers/transfer_row.hpp"

using namespace velto::ui;

class TransferRowTest : public QObject {
  Q_OBJECT
 private slots:
  void showsWhatEachStepAllows_data() {
    QTest::addColumn<int>("percent");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("open");
    QTest::newRow("sending") << 40 << true << false;
    // A percent of -1 means there is no progress to show, so the bar is expected to be hidden.
    QTest::newRow("received") << -1 << false << true;
    QTest::newRow("failed") << -1 << false << false;
  }

  void showsWhatEachStepAllows() {
    QFETCH(int, percent);
    QFETCH(bool, cancel);
    QFETCH(bool, open);
    TransferRow row({});
    // isVisible() is false for children of a window that is not shown, so without this the
    // expected-true checks would fail.
    row.show();
    row.setState("Sending a.txt", "1.0 KB of 2.0 KB", percent, cancel, open);
    auto* bar = row.findChild<QProgressBar*>("transferProgress");
    QCOMPARE(bar->isVisible(), percent >= 0);
    if (percent >= 0) QCOMPARE(bar->value(), percent);
    QCOMPARE(row.findChild<QPushButton*>("transferCancel")->isVisible(), cancel);
    QCOMPARE(row.findChild<QPushButton*>("transferOpen")->isVisible(), open);
    // One flag governs both buttons: a file that can be opened can also be shown in its folder.
    QCOMPARE(row.findChild<QPushButton*>("transferShowInFolder")->isVisible(), open);
  }

  void aScreenReaderHearsWhereTheTransferStands() {
    TransferRow row({});
    row.setState("Sending a.txt", "1.0 KB of 2.0 KB", 40, true, false);
    QCOMPARE(row.accessibleName(), QString("File transfer: Sending a.txt, 1.0 KB of 2.0 KB"));
    QCOMPARE(row.findChild<QProgressBar*>("transferProgress")->accessibleName(),
             QString("Transfer progress: 40%"));
    // Reusing the row proves that a later state replaces the earlier accessible name.
    row.setState("Failed a.txt", "the peer went away", -1, false, false);
    QCOMPARE(row.accessibleName(), QString("File transfer: Failed a.txt, the peer went away"));
  }

  void peerTextIsPlain() {
    TransferRow row({});
    row.setState("Received <b>x</b>.txt", "<img src=x>", -1, false, true);
    auto* title = row.findChild<QLabel*>("transferTitle");
    // text() returns the same string whether or not the label renders markup, so the format has to
    // be checked as well.
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QCOMPARE(title->text(), QString("Received <b>x</b>.txt"));
    QCOMPARE(row.findChild<QLabel*>("transferDetail")->textFormat(), Qt::PlainText);
  }

  void buttonsRunTheirActions() {
    QStringList pressed;
    TransferRow row(
        {[&] { pressed << "open"; }, [&] { pressed << "folder"; }, [&] { pressed << "cancel"; }});
    row.show();
    // Cancel and open are both set here, unlike in the table above, so that all three buttons are
    // there to click.
    row.setState("t", "d", 10, true, true);
    for (const char* name : {"transferOpen", "transferShowInFolder", "transferCancel"}) {
      auto* b = row.findChild<QPushButton*>(name);
      QVERIFY(!b->accessibleName().isEmpty());
      QTest::mouseClick(b, Qt::LeftButton);
    }
    QCOMPARE(pressed, (QStringList{"open", "folder", "cancel"}));
  }
};

// QTEST_MAIN supplies the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TransferRowTest)
#include "transfer_row_test.moc"
