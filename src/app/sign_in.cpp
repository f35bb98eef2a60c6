// Sign-in and registration flows behind the sign-in and registration windows. They block on
// the network, so the windows run them on a task of their own.
#include "app/sign_in.hpp"

#include "app/velto_app.hpp"
#include "net/ws_connection.hpp"
#include "protocol/envelope_types.hpp"
#include "store/settings.hpp"

namespace velto::app {

namespace {
// Used for registration when the application has no server address yet.
constexpr const char* kRegistrationDefault = "ws://localhost:8080/cable";
// The WebSocket client's own default handshake allowance for the short registration link.
constexpr std::chrono::seconds kRegistrationHandshake{30};
constexpr std::chrono::seconds kRegistrationReply{30};
}  // namespace

// Returns an empty string on success, otherwise a text for the user. Name, server and password are
// saved only after the connection succeeded, so a mistyped password is not remembered.
std::string SignInManually(VeltoApp& app, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return "Please enter username and password";
  // Set before connecting, because ConnectToServer is given only the password. A failed attempt
  // leaves this name in place.
  app.setUsername(user);
  std::string error = app.ConnectToServer(password);
  if (!error.empty()) return "Error: " + error;
  store::WriteSetting(*app.DB, store::setting::kUsername, app.username());
  store::WriteSetting(*app.DB, store::setting::kServer, app.serverAddress());
  // Saved under the same app.username() that was just stored as kUsername, because
  // ReadRememberedSignIn uses that stored name to look the password up.
  app.session().credentials().SavePassword(app.username(), password);
  app.PlaySound("Login.wav");
  return {};
}

RememberedSignIn ReadRememberedSignIn(VeltoApp& app) {
  RememberedSignIn r;
  r.user = store::ReadSetting(*app.DB, store::setting::kUsername);
  r.server = store::ReadSetting(*app.DB, store::setting::kServer);
  // The credential store is asked only when both name and server are known; otherwise the password
  // stays empty.
  if (!r.user.empty() && !r.server.empty())
    r.password = app.session().credentials().ReadPassword(r.user);
  return r;
}

// Does no checks of its own, so the caller must see that the remembered values are filled in. Name
// and server address have to be set before the connection is made, and nothing is written to the
// store.
std::string SignInAutomatically(VeltoApp& app, const RememberedSignIn& remembered) {
  app.setUsername(remembered.user);
  app.session().link().setServerAddress(remembered.server);
  return app.ConnectToServer(remembered.password);
}

std::string RegistrationAddress(VeltoApp& app) {
  std::string address = app.serverAddress();
  return address.empty() ? kRegistrationDefault : address;
}

// Checks the form before touching the network, then makes one exchange over a connection of its
// own, apart from the application's link. Each outcome carries the text that goes with it.
RegistrationOutcome RegisterAccount(VeltoApp& app, const RegistrationForm& form) {
  if (form.user.empty() || form.email.empty())
    return {RegistrationOutcome::kInvalid, "Username and Email are required"};
  if (form.email.find('@') == std::string::npos)
    return {RegistrationOutcome::kInvalid, "Invalid email address"};
  // A form without a confirmation skips this check; one that has it must match exactly.
  if (form.confirmation.has_value() && *form.confirmation != form.password)
    return {RegistrationOutcome::kInvalid, "Passwords do not match"};
  std::string address = RegistrationAddress(app);
  net::WsOptions options;
  options.extraCaFile = app.options().extraCaFile;
  auto dialled = net::WsConnection::Dial(address, kRegistrationHandshake, options);
  if (!dialled.conn) return {RegistrationOutcome::kCannotConnect, "Cannot connect to " + address};

  protocol::VuruzMessage m;
  m.Type = protocol::types::kRegister;
  m.Sender = form.user;
  m.Body = form.password;
  m.Email = form.email;
  m.Mood = form.mood;
  std::string error = dialled.conn->WriteText(protocol::EncodeFrame(m));
  // A failed write skips the wait for a reply that could not come. The write error then takes
  // precedence over the read error in the message below.
  auto reply = error.empty() ? dialled.conn->ReadText(kRegistrationReply) : net::WsRead{};
  dialled.conn->Close();
  if (!error.empty() || !reply.ok())
    return {RegistrationOutcome::kError,
            "No answer from " + address + ": " + (error.empty() ? reply.error : error)};
  auto decoded = protocol::DecodeJson(reply.text);
  if (!decoded.message)
    return {RegistrationOutcome::kError, "The server's answer could not be read"};
  // Tested before Error, so a reply that says the account awaits verification counts as pending
  // even if it also carries an error text.
  if (decoded.message->Status == "pending_verification") return {RegistrationOutcome::kPending, ""};
  if (!decoded.message->Error.empty()) return {RegistrationOutcome::kError, decoded.message->Error};
  return {RegistrationOutcome::kCreated, "Account created! You can now sign in."};
}

void SubmitVerificationCode(VeltoApp& app, const std::string& user, const std::string& code) {
  protocol::VuruzMessage m;
  m.Type = protocol::types::kVerifyEmail;
  m.Sender = user;
  m.Body = code;
  // A signed-in link carries the code itself; without one, or without a user name, a short
  // connection is dialled just for this message.
  if (app.session().link().signedIn() && !app.username().empty()) {
    app.SendMessage(std::move(m));
    return;
  }
  std::string address = RegistrationAddress(app);
  net::WsOptions options;
  options.extraCaFile = app.options().extraCaFile;
  auto dialled = net::WsConnection::Dial(address, kRegistrationHandshake, options);
  if (!dialled.conn) return;
  dialled.conn->WriteText(protocol::EncodeFrame(m));
  // Give the server its answer's worth of time before closing, so the code is not cut off.
  dialled.conn->ReadText(std::chrono::seconds(5));
  dialled.conn->Close();
}

}  // namespace velto::app
