#include "app/windows/login_windows.hpp"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/resolve_asset.hpp"
#include "core/sign_in.hpp"
#include "ui/sign_in/email_verification_dialog.hpp"
#include "ui/sign_in/message_dialog.hpp"
#include "ui/sign_in/registration_window.hpp"
#include "ui/sign_in/sign_in_window.hpp"

namespace velto::app {

namespace {

constexpr const char* kVersionText = "1.0.0-Velto (Forensic)";
constexpr std::chrono::milliseconds kAutomaticSignInDelay{500};

// Runs work on the application's executor and hands its result to then on the UI thread; then
// checks its own window, which may have closed meanwhile.
using Context = std::shared_ptr<const LoginWindowContext>;

template <typename Work, typename Then>
void runOffUi(const Context& c, Work work, Then then) {
  // std::function needs copyable callables: the move-only parts travel in shared state.
  auto job = std::make_shared<std::pair<Work, Then>>(std::move(work), std::move(then));
  c->runInBackground([c, job] {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      job->first();
      c->postToUi([job] { job->second(); });
    } else {
      auto result = std::make_shared<std::invoke_result_t<Work&>>(job->first());
      c->postToUi([job, result] { job->second(std::move(*result)); });
    }
  });
}

// The remembered server, else the hosted endpoint with the registration path.
std::string preparedServer(const LoginWindowContext& c, const std::string& remembered) {
  if (!remembered.empty()) return remembered;
  const std::string gateway = c.gateway ? c.gateway() : std::string();
  const auto scheme = gateway.find("://");
  const auto path = gateway.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return gateway.substr(0, path) + "/cable";
}

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

void ShowLoginWindow(const LoginWindowContext& context, std::function<void()> onSignedIn) {
  const auto c = std::make_shared<const LoginWindowContext>(context);
  // Filled in once the window exists; the callbacks below only run after that.
  auto window = std::make_shared<QPointer<QWidget>>();
  auto remembered = std::make_shared<RememberedSignIn>();
  // The automatic and a manual sign-in may both succeed; the main window opens once.
  auto finished = std::make_shared<bool>(false);
  auto finish = [window, finished, onSignedIn = std::move(onSignedIn)] {
    if (*finished) return;
    *finished = true;
    if (onSignedIn) onSignedIn();
    if (*window != nullptr) (*window)->close();
  };

  ui::SignInProps props;
  props.LogoPath = text(ResolveAsset("assets/velto_logo.png"));
  props.Version = kVersionText;
  props.OnSignIn = [c, finish](const QString& user, const QString& password,
                               std::function<void(const QString&)> done) {
    runOffUi(
        c,
        [c, user = user.toStdString(), password = password.toStdString()] {
          return c->signIn(user, password);
        },
        [finish, done = std::move(done)](std::string status) {
          done(text(status));
          if (status.empty()) finish();
        });
  };
  props.OnCreateAccount = [c, remembered] {
    showRegistrationWindow(*c, preparedServer(*c, remembered->server));
  };
  QWidget* w = ui::NewSignInWindow(std::move(props));
  w->setAttribute(Qt::WA_DeleteOnClose);
  *window = w;
  w->show();

  // The credential store may take its time to answer; the window is already up meanwhile.
  runOffUi(
      c, [c] { return c->remembered(); },
      [c, window, remembered, finish](RememberedSignIn read) {
        *remembered = std::move(read);
        if (*window == nullptr) return;
        const bool complete = remembered->complete();
        ui::PrefillSignIn(*window, text(remembered->user),
                          complete ? text(remembered->password) : QString());
        if (!complete) return;
        // Tied to the window: one closed within the delay does not sign in.
        QTimer::singleShot(kAutomaticSignInDelay, *window, [c, remembered, finish] {
          runOffUi(
              c, [c, remembered] { return c->signInAutomatically(*remembered); },
              [finish](std::string error) {
                // A failure stays silent: the filled fields wait for "Sign In".
                if (error.empty()) finish();
              });
        });
      });
}

void showRegistrationWindow(const LoginWindowContext& context, const std::string& /*server*/) {
  const auto c = std::make_shared<const LoginWindowContext>(context);
  auto window = std::make_shared<QPointer<QWidget>>();
  ui::RegistrationProps props;
  props.OnCreateAccount = [c, window](const ui::RegistrationFields& fields,
                                      std::function<void(const QString&)> done) {
    RegistrationForm form{fields.User.toStdString(), fields.Email.toStdString(),
                          fields.Mood.toStdString(), fields.Password.toStdString(),
                          fields.Confirmation.toStdString()};
    runOffUi(
        c, [c, form] { return c->registerAccount(form); },
        [c, window, user = form.user, done = std::move(done)](RegistrationOutcome out) {
          switch (out.kind) {
            case RegistrationOutcome::kInvalid:
            case RegistrationOutcome::kCannotConnect:
              done(text(out.text));
              return;
            default:
              done(QString());
              break;
          }
          QWidget* w = *window;
          if (w == nullptr) return;
          if (out.kind == RegistrationOutcome::kPending) {
            showEmailVerificationDialog(*c, user, w);
          } else if (out.kind == RegistrationOutcome::kError) {
            ui::ShowMessageDialog(w, QMessageBox::Critical, "Error", text(out.text));
          } else {
            // Closed once the notice is read: closing it at once would take the notice
            // with it.
            ui::ShowMessageDialog(w, QMessageBox::Information, "Registration Success",
                                  text(out.text), [window] {
                                    if (*window != nullptr) (*window)->close();
                                  });
          }
        });
  };
  QWidget* w = ui::NewRegistrationWindow(std::move(props));
  w->setAttribute(Qt::WA_DeleteOnClose);
  *window = w;
  w->show();
}

void showEmailVerificationDialog(const LoginWindowContext& context, const std::string& user,
                                 QWidget* registrationWindow) {
  const auto c = std::make_shared<const LoginWindowContext>(context);
  QPointer<QWidget> window(registrationWindow);
  ui::EmailVerificationProps props;
  props.OnVerify = [c, user, window](const QString& code) {
    runOffUi(
        c, [c, user, code = code.toStdString()] { c->submitCode(user, code); },
        [window] {
          ui::ShowMessageDialog(window, QMessageBox::Information, "Velto",
                                "Activation code submitted. You can now try logging in.", [window] {
                                  if (window != nullptr) window->close();
                                });
        });
  };
  ui::NewEmailVerificationDialog(std::move(props), registrationWindow)->show();
}

}  // namespace velto::app
