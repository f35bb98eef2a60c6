#pragma once
// The sign-in, automatic sign-in, registration and e-mail verification flows. Each blocks on
// the network: call them from a task, never the UI thread. Links no Qt.
#include <optional>
#include <string>

namespace velto::app {

class Session;

// Returns the status-label text on failure ("Please enter username and password" or
// "Error: " + the connection error), empty on success. On success the user name, server and
// password are remembered and "Login.wav" plays.
std::string SignInManually(Session& session, const std::string& user, const std::string& password);

struct RememberedSignIn {
  std::string user;
  std::string server;
  std::string password;  // only looked up when user and server are both remembered
  bool complete() const { return !user.empty() && !server.empty() && !password.empty(); }
};
RememberedSignIn ReadRememberedSignIn(Session& session);
// The connection error, empty on success.
std::string SignInAutomatically(Session& session, const RememberedSignIn& remembered);

struct RegistrationForm {
  std::string user;
  std::string email;
  std::string mood;
  std::string password;
  std::optional<std::string> confirmation;  // compared with the password when given
};
struct RegistrationOutcome {
  enum Kind { kInvalid, kCannotConnect, kPending, kError, kCreated } kind;
  std::string text;  // the status-label or dialog text
};
// The server the registration and verification links go to.
std::string RegistrationAddress(Session& session);
RegistrationOutcome RegisterAccount(Session& session, const RegistrationForm& form);
// Over the signed-in connection when there is one, else over a short link of its own.
void SubmitVerificationCode(Session& session, const std::string& user, const std::string& code);

}  // namespace velto::app
