#pragma once
// The checks a sign-in or registration form passes before anything touches the network.
#include <QString>

namespace velto::ui {

// The status text for an incomplete sign-in form, empty when it may go ahead.
QString SignInFormProblem(const QString& user, const QString& password);

struct RegistrationFields {
  QString User;
  QString Email;
  QString Mood;
  QString Password;
  QString Confirmation;
};

// The status text for a registration form that must not be sent, empty when it may go ahead.
QString RegistrationFormProblem(const RegistrationFields& fields);

}  // namespace velto::ui
