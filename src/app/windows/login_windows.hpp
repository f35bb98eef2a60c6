#pragma once
// The sign-in and registration windows and the e-mail code dialog, wired to the flows of
// sign_in.hpp. The flows run on tasks of their own; their results come back on the UI thread.
#include <functional>
#include <string>

class QWidget;

namespace velto::app {

class VeltoApp;

// Opens a sign-in window. When a user name, server and password are remembered it signs in by
// itself half a second later. onSignedIn runs on the UI thread once per window, after the
// automatic or a manual sign-in succeeded and just before the window closes.
void ShowLoginWindow(VeltoApp& app, std::function<void()> onSignedIn);

// Opens "Create Account". server is the sign-in window's idea of the endpoint; the request
// itself goes where RegistrationAddress points.
void showRegistrationWindow(VeltoApp& app, const std::string& server);

// Asks for the mailed code on top of the registration window; "Verify" submits it and then
// closes that window.
void showEmailVerificationDialog(VeltoApp& app, const std::string& user,
                                 QWidget* registrationWindow);

}  // namespace velto::app
