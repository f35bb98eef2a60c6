/*
 * Drives the dialog built by NewEmailVerificationDialog as a user would: it finds widgets by
 * object name or label, types a code and clicks a button. Verify must pass the text unchanged to
 * the callback and then close the dialog, while Cancel must close it without calling back. Both
 * click tests also wait until the dialog has been destroyed.
 */
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <optional>

#include "ui/sign_in/email_verification_dialog.hpp"

using namespace velto::ui;

namespace {

// Returns the first button whose label matches exactly, or null when there is none.
QPushButton* button(QDialog* dialog, const QString& text) {
  for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

}  // namespace

class EmailVerificationDialogTest : public QObject {
  Q_OBJECT
 private slots:
  void texts() {
    QWidget parent;
    QDialog* dialog = NewEmailVerificationDialog({}, &parent);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Verify Email"));
    QCOMPARE(dialog->findChild<QLineEdit*>("verificationCode")->placeholderText(),
             QStringLiteral("6-digit code"));
    QVERIFY(dialog->findChild<QLabel*>());
    QCOMPARE(dialog->findChild<QLabel*>()->text(),
             QStringLiteral(
                 "We sent a code to your email. Enter it below to activate your Velto identity:"));
    QPushButton* verify = button(dialog, "Verify");
    QPushButton* cancel = button(dialog, "Cancel");
    QVERIFY(verify && cancel);
    dialog->show();
    // A button's own x is relative to its direct parent, so both corners are mapped to the dialog
    // before they are compared.
    QVERIFY(verify->mapTo(dialog, QPoint(0, 0)).x() < cancel->mapTo(dialog, QPoint(0, 0)).x());
  }

  void verifySubmitsAsTyped_data() {
    QTest::addColumn<QString>("code");
    QTest::newRow("six digits") << "123456";
    QTest::newRow("empty still submits") << "";
    // Spaces and letters must come through untouched: the dialog neither trims nor checks the
    // code.
    QTest::newRow("unchecked") << " 12ab ";
  }

  void verifySubmitsAsTyped() {
    QFETCH(QString, code);
    QWidget parent;
    std::optional<QString> submitted;
    // QPointer turns null when the dialog is destroyed, so deletion can be observed without a
    // dangling pointer.
    QPointer<QDialog> dialog =
        NewEmailVerificationDialog({[&submitted](const QString& c) { submitted = c; }}, &parent);
    dialog->show();
    dialog->findChild<QLineEdit*>("verificationCode")->setText(code);
    QTest::mouseClick(button(dialog, "Verify"), Qt::LeftButton);
    // The optional tells "never called" apart from "called with an empty string", which the empty
    // row depends on.
    QVERIFY(submitted.has_value());
    QCOMPARE(*submitted, code);
    QVERIFY(!dialog->isVisible());
    // Keeps processing events until the dialog is gone. The parent is still alive here, so its
    // destructor cannot be what deletes the dialog.
    QTRY_VERIFY(dialog.isNull());
  }

  void cancelOnlyCloses() {
    QWidget parent;
    bool submitted = false;
    QPointer<QDialog> dialog =
        NewEmailVerificationDialog({[&submitted](const QString&) { submitted = true; }}, &parent);
    dialog->show();
    dialog->findChild<QLineEdit*>("verificationCode")->setText("123456");
    QTest::mouseClick(button(dialog, "Cancel"), Qt::LeftButton);
    QVERIFY(!submitted);
    QTRY_VERIFY(dialog.isNull());
  }
};

QTEST_MAIN(EmailVerificationDialogTest)
#include "email_verification_dialog_test.moc"
