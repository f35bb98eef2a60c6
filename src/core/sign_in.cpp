// Sign-in and registration flows behind the sign-in and registration windows. They block on
// the network, so the windows run them on a task of their own.
#include "core/sign_in.hpp"

#include "core/session.hpp"
#include "net/ws_connection.hpp"
#include "protocol/envelope_types.hpp"
#include "store/settings.hpp"

namespace velto::app {

namespace {
// Used by RegistrationAddress when the link has no server address yet, so a first registration
// still has somewhere to dial.
constexpr const char* kRegistrationDefault = "ws://localhost:8080/cable";
// The WebSocket client's own default handshake allowance for the short registration link.
constexpr std::chrono::seconds kRegistrationHandshake{30};
// Counted separately from the handshake allowance: a slow server can hold RegisterAccount for
// about 30 + 30 = 60 seconds, plus the write.
constexpr std::chrono::seconds kRegistrationReply{30};
}  // namespace

std::string SignInManually(Session& session, const std::string& user, const std::string& password) {
  if (user.empty() || password.empty()) return "Please enter username and password";
  // Must come before ConnectToServer, which is given only the password. The name stays set on the
  // session even when the connection then fails.
  session.setUsername(user);
  std::string error = session.ConnectToServer(password);
  if (!error.empty()) return "Error: " + error;
  // Reached only after a successful connection, so a failed attempt leaves the remembered user,
  // server and password as they were.
  store::WriteSetting(session.db(), store::setting::kUsername, session.username());
  store::WriteSetting(session.db(), store::setting::kServer, session.link().serverAddress());
  session.credentials().SavePassword(session.username(), password);
  session.playSound("Login.wav");
  return {};
}

RememberedSignIn ReadRememberedSignIn(Session& session) {
  RememberedSignIn r;
  r.user = store::ReadSetting(session.db(), store::setting::kUsername);
  r.server = store::ReadSetting(session.db(), store::setting::kServer);
  // The password is looked up under the remembered user name. If it is left empty here, complete()
  // is false.
  if (!r.user.empty() && !r.server.empty()) r.password = session.credentials().ReadPassword(r.user);
  return r;
}

// Does not check remembered.complete(), and unlike SignInManually it stores nothing and plays no
// sound. Both the name and the server address have to be in place before connecting.
std::string SignInAutomatically(Session& session, const RememberedSignIn& remembered) {
  session.setUsername(remembered.user);
  session.link().setServerAddress(remembered.server);
  return session.ConnectToServer(remembered.password);
}

std::string RegistrationAddress(Session& session) {
  std::string address = session.link().serverAddress();
  return address.empty() ? kRegistrationDefault : address;
}

RegistrationOutcome RegisterAccount(Session& session, const RegistrationForm& form) {
  if (form.user.empty() || form.email.empty())
    return {RegistrationOutcome::kInvalid, "Username and Email are required"};
  if (form.email.find('@') == std::string::npos)
    return {RegistrationOutcome::kInvalid, "Invalid email address"};
  // An absent confirmation skips the check, but a present empty one is compared: "" against "abc"
  // is rejected.
  if (form.confirmation.has_value() && *form.confirmation != form.password)
    return {RegistrationOutcome::kInvalid, "Passwords do not match"};
  std::string address = RegistrationAddress(session);
  net::WsOptions options;
  options.extraCaFile = session.options().extraCaFile;
  // A connection separate from the session's link, so registering neither needs nor changes the
  // signed-in state.
  auto dialled = net::WsConnection::Dial(address, kRegistrationHandshake, options);
  if (!dialled.conn) return {RegistrationOutcome::kCannotConnect, "Cannot connect to " + address};

  protocol::VuruzMessage m;
  m.Type = protocol::types::kRegister;
  m.Sender = form.user;
  m.Body = form.password;
  m.Email = form.email;
  m.Mood = form.mood;
  std::string error = dialled.conn->WriteText(protocol::EncodeFrame(m));
  // After a failed write there is no reply to wait for, so an empty WsRead stands in and the write
  // error is the one reported below.
  auto reply = error.empty() ? dialled.conn->ReadText(kRegistrationReply) : net::WsRead{};
  dialled.conn->Close();
  if (!error.empty() || !reply.ok())
    return {RegistrationOutcome::kError,
            "No answer from " + address + ": " + (error.empty() ? reply.error : error)};
  auto decoded = protocol::DecodeJson(reply.text);
  if (!decoded.message)
    return {RegistrationOutcome::kError, "The server's answer could not be read"};
  // Tested before Error, so a pending status wins even if the reply also carries error text. Any
  // other status without an error counts as created.
  if (decoded.message->Status == "pending_verification") return {RegistrationOutcome::kPending, ""};
  if (!decoded.message->Error.empty()) return {RegistrationOutcome::kError, decoded.message->Error};
  return {RegistrationOutcome::kCreated, "Account created! You can now sign in."};
}

void SubmitVerificationCode(Session& session, const std::string& user, const std::string& code) {
  protocol::VuruzMessage m;
  m.Type = protocol::types::kVerifyEmail;
  m.Sender = user;
  m.Body = code;
  // SendMessage takes over m, so this branch must return before the code below encodes it.
  if (session.link().signedIn() && !session.username().empty()) {
    session.SendMessage(std::move(m));
    return;
  }
  std::string address = RegistrationAddress(session);
  net::WsOptions options;
  options.extraCaFile = session.options().extraCaFile;
  auto dialled = net::WsConnection::Dial(address, kRegistrationHandshake, options);
  if (!dialled.conn) return;
  dialled.conn->WriteText(protocol::EncodeFrame(m));
  // Give the server its answer's worth of time before closing, so the code is not cut off.
  dialled.conn->ReadText(std::chrono::seconds(5));
  dialled.conn->Close();
}

}  // namespace velto::app
