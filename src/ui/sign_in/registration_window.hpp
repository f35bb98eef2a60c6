#pragma once
// "Create Account": the new account's name, e-mail address, mood and password.
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/sign_in/sign_in_validation.hpp"

namespace velto::ui {

struct RegistrationProps {
  // Runs on "Create Account" once the form passes its checks, with the texts as typed. done
  // takes the status text to show, or empty when the outcome is shown elsewhere; call it on
  // the UI thread, even after the window closed.
  std::function<void(const RegistrationFields& fields,
                     std::function<void(const QString& status)> done)>
      OnCreateAccount;
};

// A top-level window; the fields are named "registrationUser", "registrationEmail",
// "registrationMood", "registrationPassword" and "registrationConfirmation", the status label
// "registrationStatus".
QWidget* NewRegistrationWindow(RegistrationProps props, QWidget* parent = nullptr);

}  // namespace velto::ui
