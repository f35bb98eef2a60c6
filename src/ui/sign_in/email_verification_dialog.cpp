/*
 * Builds a small modal dialog with one text field and two buttons and returns it without showing
 * it, so the caller has to open it. Cancel rejects the dialog. Verify reads the field, closes the
 * dialog and then hands the text to OnVerify; nothing here waits for the outcome or reports it.
 */
#include "ui/sign_in/email_verification_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/sign_in/window_column.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

QDialog* NewEmailVerificationDialog(EmailVerificationProps props, QWidget* parent) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(QStringLiteral("Verify Email"));
  const int pad = ThemeSize(QStringLiteral("padding"));

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(2 * pad, 2 * pad, 2 * pad, 2 * pad);
  layout->setSpacing(pad);
  QLabel* prompt = NewPlainLabel(
      QStringLiteral(
          "We sent a code to your email. Enter it below to activate your Velto identity:"),
      TextStyle::Regular, Qt::AlignLeading, dialog);
  prompt->setWordWrap(true);
  layout->addWidget(prompt);
  auto* code = new QLineEdit(dialog);
  code->setObjectName(QStringLiteral("verificationCode"));
  code->setPlaceholderText(QStringLiteral("6-digit code"));
  layout->addWidget(code);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(pad);
  buttons->addStretch(1);
  auto* verify = new QPushButton(QStringLiteral("Verify"), dialog);
  verify->setProperty("importance", QStringLiteral("high"));
  // Enter in the code field then presses Verify.
  verify->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  for (QPushButton* b : {verify, cancel}) {
    b->setMinimumSize(80, 28);
    buttons->addWidget(b);
  }
  layout->addSpacing(pad);
  layout->addLayout(buttons);
  dialog->setMinimumWidth(360);

  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // The text is copied out before accept(), because closing sets off the dialog's deletion.
  // OnVerify runs last, with the dialog already hidden; without a callback the button just closes
  // it. The dialog as context object ends the connection with it.
  QObject::connect(verify, &QPushButton::clicked, dialog,
                   [dialog, code, onVerify = std::move(props.OnVerify)] {
                     const QString text = code->text();
                     dialog->accept();
                     if (onVerify) onVerify(text);
                   });
  return dialog;
}

}  // namespace velto::ui
