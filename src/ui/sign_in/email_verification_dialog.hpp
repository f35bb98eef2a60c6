#pragma once
// "Verify Email": asks for the code the server mailed after a registration.
#include <QDialog>
#include <QString>
#include <functional>

namespace velto::ui {

struct EmailVerificationProps {
  // "Verify", with the code as typed: neither its length nor its digits are checked.
  std::function<void(const QString& code)> OnVerify;
};

// A window-modal dialog on parent that deletes itself when closed; "Cancel" only closes it.
// The code field is named "verificationCode".
QDialog* NewEmailVerificationDialog(EmailVerificationProps props, QWidget* parent);

}  // namespace velto::ui
