/*
 * Checks that ShowMessageDialog returns at once with a visible box, shows its text literally, and
 * runs the optional closed handler when the box is dismissed. The tests dismiss it by clicking Ok
 * from code.
 */
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QtTest>

#include "ui/sign_in/message_dialog.hpp"

using namespace velto::ui;

class MessageDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void serverTextIsPlain() {
    QWidget parent;
    parent.show();
    // Holds both a tag and an entity, so reading it as rich text would change what the user sees.
    const QString refusal = "<b>user exists</b> &amp; more";
    QPointer<QMessageBox> box = ShowMessageDialog(&parent, QMessageBox::Critical, "Error", refusal);
    QCOMPARE(box->text(), refusal);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    QVERIFY(box->isVisible());
    box->button(QMessageBox::Ok)->click();
  }

  void closedHandlerRunsOnDismissOnly() {
    QWidget parent;
    parent.show();
    int closed = 0;
    QPointer<QMessageBox> box =
        ShowMessageDialog(&parent, QMessageBox::Information, "Registration Success",
                          "Account created! You can now sign in.", [&closed] { ++closed; });
    QCoreApplication::processEvents();
    QCOMPARE(closed, 0);  // it does not wait, and nothing has dismissed it yet
    box->button(QMessageBox::Ok)->click();
    QCOMPARE(closed, 1);
    // The handler has already run by now, while destruction of the box may need further turns of
    // the event loop.
    QTRY_VERIFY(box.isNull());
  }
};

QTEST_MAIN(MessageDialogTest)
#include "message_dialog_test.moc"
