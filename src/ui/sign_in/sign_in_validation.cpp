#include "ui/sign_in/sign_in_validation.hpp"

namespace velto::ui {

QString SignInFormProblem(const QString& user, const QString& password) {
  if (user.isEmpty() || password.isEmpty())
    return QStringLiteral("Please enter username and password");
  return {};
}

QString RegistrationFormProblem(const RegistrationFields& fields) {
  // Texts go out as typed, so a name of spaces counts as given.
  if (fields.User.isEmpty() || fields.Email.isEmpty())
    return QStringLiteral("Username and Email are required");
  if (!fields.Email.contains(QLatin1Char('@'))) return QStringLiteral("Invalid email address");
  // A typo in a masked field would otherwise lock the user out of the new account.
  if (fields.Confirmation != fields.Password) return QStringLiteral("Passwords do not match");
  return {};
}

}  // namespace velto::ui
