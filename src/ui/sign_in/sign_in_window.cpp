/*
 * Builds the sign-in window and carries an attempt from the fields to OnSignIn and back. The
 * button and Enter in the password field share one submit lambda, which checks the fields, shows
 * progress in the status label and disables the button before handing over. The done callback then
 * either reports a failure and enables the button again, or on an empty result leaves everything
 * as it is. PrefillSignIn works from outside, finding the fields by object name.
 */
#include "ui/sign_in/sign_in_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <utility>

#include "ui/sign_in/sign_in_validation.hpp"
#include "ui/sign_in/window_column.hpp"
#include "ui/theme/theme_sizes.hpp"
#include "ui/widgets/fitted_picture.hpp"

namespace velto::ui {

namespace {
constexpr int kWidth = 400;
constexpr int kHeight = 600;
constexpr int kColumn = 320;
const char* const kSampleMood = "Connecting people, privately.";
}  // namespace

QWidget* NewSignInWindow(SignInProps props, QWidget* parent) {
  auto* window = new QWidget(parent, Qt::Window);
  window->setWindowTitle(QStringLiteral("Velto™ - Sign In"));
  QVBoxLayout* column = NewCentredColumn(window, kWidth, kHeight, kColumn);
  const int pad = ThemeSize(QStringLiteral("padding"));

  column->addWidget(new FittedPicture(props.LogoPath, QSize(200, 100), window));
  column->addWidget(NewPlainLabel(QStringLiteral("Velto: Private & Safe"), TextStyle::Bold,
                                  Qt::AlignHCenter, window));
  column->addWidget(
      NewPlainLabel(QString::fromUtf8(kSampleMood), TextStyle::Italic, Qt::AlignHCenter, window));
  QLabel* prompt = NewPlainLabel(QStringLiteral("Sign in to your account"), TextStyle::Regular,
                                 Qt::AlignLeading, window);
  prompt->setIndent(pad);  // line up with the padded fields below
  column->addWidget(prompt);

  auto* user = new QLineEdit(window);
  user->setObjectName(QStringLiteral("signInUser"));
  user->setPlaceholderText(QStringLiteral("Velto Name"));
  AddPadded(column, user);

  auto* password = new QLineEdit(window);
  password->setObjectName(QStringLiteral("signInPassword"));
  password->setEchoMode(QLineEdit::Password);
  password->setPlaceholderText(QStringLiteral("Password"));
  AddPadded(column, password);

  QLabel* status = NewPlainLabel(QString(), TextStyle::Regular, Qt::AlignLeading, window);
  status->setObjectName(QStringLiteral("signInStatus"));
  status->setIndent(pad);
  status->setWordWrap(true);
  status->hide();
  column->addWidget(status);

  auto* signIn = new QPushButton(QStringLiteral("Sign In"), window);
  signIn->setProperty("importance", QStringLiteral("high"));
  AddPadded(column, signIn);

  auto* create = new QPushButton(QStringLiteral("Create Account"), window);
  // Not a padded row, so it gets its own minimum height; the centred alignment keeps it at its
  // natural width instead of the column's.
  create->setMinimumHeight(28);
  column->addWidget(create, 0, Qt::AlignHCenter);

  column->addStretch(1);
  column->addWidget(NewPlainLabel(QStringLiteral("Version ") + props.Version, TextStyle::Italic,
                                  Qt::AlignHCenter, window));

  auto show = [status](const QString& text) {
    status->setText(text);
    status->show();
  };
  // Connected twice, so each connection holds its own copy; the state they share is in the
  // widgets, above all the button's enabled flag.
  auto submit = [window, user, password, signIn, show, onSignIn = std::move(props.OnSignIn)] {
    // Enter in the password field gets here even while the button is disabled, as it does not go
    // through a click.
    if (!signIn->isEnabled()) return;  // one sign-in at a time from this window
    const QString problem = SignInFormProblem(user->text(), password->text());
    if (!problem.isEmpty()) {
      show(problem);
      return;
    }
    show(QStringLiteral("Connecting to Velto..."));
    if (!onSignIn) return;
    // Disabled before the call, since done may run before onSignIn returns and would otherwise
    // have its enabling undone.
    signIn->setEnabled(false);
    QPointer<QWidget> alive(window);
    onSignIn(user->text(), password->text(), [alive, signIn, show](const QString& result) {
      // An empty result means success: the connecting text stays and the button remains disabled,
      // so no second attempt starts from here.
      if (alive == nullptr || result.isEmpty()) return;
      show(result);
      signIn->setEnabled(true);
    });
  };
  QObject::connect(signIn, &QPushButton::clicked, window, submit);
  QObject::connect(password, &QLineEdit::returnPressed, window, submit);
  QObject::connect(create, &QPushButton::clicked, window,
                   [onCreate = std::move(props.OnCreateAccount)] {
                     if (onCreate) onCreate();
                   });
  return window;
}

void PrefillSignIn(QWidget* signInWindow, const QString& user, const QString& password) {
  for (auto [name, text] : {std::pair{"signInUser", user}, std::pair{"signInPassword", password}}) {
    // The search is recursive, which matters because the layouts move the fields from the window
    // to the column's holder widget.
    auto* field = signInWindow->findChild<QLineEdit*>(QString::fromLatin1(name));
    if (field != nullptr && field->text().isEmpty()) field->setText(text);
  }
}

}  // namespace velto::ui
