/*
 * Builds the registration window and runs its one action. A click gathers the five texts into
 * RegistrationFields and lets RegistrationFormProblem judge them; a problem goes to the status
 * label and ends there, otherwise the fields go to OnCreateAccount together with a done callback.
 * That callback brings the button back and shows the result. The button's enabled state is what
 * keeps requests from overlapping.
 */
#include "ui/sign_in/registration_window.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "ui/sign_in/window_column.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {
constexpr int kWidth = 400;
constexpr int kHeight = 400;
constexpr int kColumn = 320;

// Masking changes the display alone: text() still returns what was typed, which the password
// comparison relies on.
QLineEdit* addField(QWidget* window, QVBoxLayout* column, const char* name, const char* placeholder,
                    bool masked) {
  auto* field = new QLineEdit(window);
  field->setObjectName(QString::fromLatin1(name));
  field->setPlaceholderText(QString::fromUtf8(placeholder));
  if (masked) field->setEchoMode(QLineEdit::Password);
  AddPadded(column, field);
  return field;
}
}  // namespace

QWidget* NewRegistrationWindow(RegistrationProps props, QWidget* parent) {
  auto* window = new QWidget(parent, Qt::Window);
  window->setWindowTitle(QStringLiteral("Create Account"));
  QVBoxLayout* column = NewCentredColumn(window, kWidth, kHeight, kColumn);
  const int pad = ThemeSize(QStringLiteral("padding"));

  // This stretch and the one after the button share the spare height, which centres the form
  // vertically.
  column->addStretch(1);
  column->addWidget(NewPlainLabel(QStringLiteral("Create Your Account"), TextStyle::Bold,
                                  Qt::AlignHCenter, window));
  QLineEdit* user = addField(window, column, "registrationUser", "Choose a Velto name", false);
  QLineEdit* email = addField(window, column, "registrationEmail", "Email address", false);
  QLineEdit* mood = addField(window, column, "registrationMood", "Your mood (optional)", false);
  QLineEdit* password = addField(window, column, "registrationPassword", "Choose a password", true);
  QLineEdit* confirmation =
      addField(window, column, "registrationConfirmation", "Confirm password", true);

  QLabel* status = NewPlainLabel(QString(), TextStyle::Regular, Qt::AlignLeading, window);
  status->setObjectName(QStringLiteral("registrationStatus"));
  status->setIndent(pad);
  status->setWordWrap(true);
  // While hidden, the label takes no room in the column.
  status->hide();
  column->addWidget(status);

  auto* create = new QPushButton(QStringLiteral("Create Account"), window);
  create->setProperty("importance", QStringLiteral("high"));
  AddPadded(column, create);
  column->addStretch(1);

  QObject::connect(
      create, &QPushButton::clicked, window,
      [window, user, email, mood, password, confirmation, status, create,
       onCreate = std::move(props.OnCreateAccount)] {
        const RegistrationFields fields{user->text(), email->text(), mood->text(), password->text(),
                                        confirmation->text()};
        const QString problem = RegistrationFormProblem(fields);
        status->setText(problem.isEmpty() ? QStringLiteral("Connecting to Velto...") : problem);
        status->show();
        if (!problem.isEmpty() || !onCreate) return;
        // The button stays disabled until done runs, so OnCreateAccount has to call it on failure
        // too.
        create->setEnabled(false);
        QPointer<QWidget> alive(window);
        onCreate(fields, [alive, status, create](const QString& result) {
          // status and create are destroyed with the window, so this one check covers them as
          // well.
          if (alive == nullptr) return;
          create->setEnabled(true);
          status->setText(result);
          // An empty result hides the label and with it the connecting text.
          status->setVisible(!result.isEmpty());
        });
      });
  return window;
}

}  // namespace velto::ui
