#pragma once
// The sign-in and registration windows and the e-mail code dialog, wired to the flows of
// sign_in.hpp. The flows run on tasks of their own; their results come back on the UI thread.
#include <functional>
#include <string>

#include "core/sign_in.hpp"

class QWidget;

namespace velto::app {

// What the sign-in windows reach: the flows of sign_in.hpp (each blocks on the network, so the
// windows run them in the background) and the hosted endpoint. Built by the application
// (app/window_contexts.hpp).
struct LoginWindowContext {
  std::function<std::string(const std::string& user, const std::string& password)> signIn;
  std::function<RememberedSignIn()> remembered;
  std::function<std::string(const RememberedSignIn&)> signInAutomatically;
  std::function<RegistrationOutcome(const RegistrationForm&)> registerAccount;
  std::function<void(const std::string& user, const std::string& code)> submitCode;
  std::function<std::string()> gateway;  // the hosted endpoint registration starts from
  std::function<void(std::function<void()>)> runInBackground;
  // Runs fn on the UI thread later; dropped once the application is gone.
  std::function<void(std::function<void()>)> postToUi;
};

// Opens a sign-in window. When a user name, server and password are remembered it signs in by
// itself half a second later. onSignedIn runs on the UI thread once per window, after the
// automatic or a manual sign-in succeeded and just before the window closes.
void ShowLoginWindow(const LoginWindowContext& context, std::function<void()> onSignedIn);

// Opens "Create Account". server is the sign-in window's idea of the endpoint; the request
// itself goes where RegistrationAddress points.
void showRegistrationWindow(const LoginWindowContext& context, const std::string& server);

// Asks for the mailed code on top of the registration window; "Verify" submits it and then
// closes that window.
void showEmailVerificationDialog(const LoginWindowContext& context, const std::string& user,
                                 QWidget* registrationWindow);

}  // namespace velto::app
