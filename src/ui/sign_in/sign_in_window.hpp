#pragma once
// The first window: logo, user name and password, "Sign In" and "Create Account".
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

struct SignInProps {
  QString LogoPath;
  QString Version;  // shown as "Version " + Version
  // Runs on "Sign In" once both fields are filled. done takes the status text to show, or
  // empty when the sign-in succeeded; call it on the UI thread, even after the window closed.
  std::function<void(const QString& user, const QString& password,
                     std::function<void(const QString& status)> done)>
      OnSignIn;
  std::function<void()> OnCreateAccount;
};

// A top-level window; the fields are named "signInUser" and "signInPassword", the status
// label "signInStatus".
QWidget* NewSignInWindow(SignInProps props, QWidget* parent = nullptr);

// Puts remembered values into the fields of a sign-in window that are still empty, so that
// nothing the user typed meanwhile is overwritten.
void PrefillSignIn(QWidget* signInWindow, const QString& user, const QString& password);

}  // namespace velto::ui
