/*
 * Tests the registration window against a fake backend. Window builds and drives the real widget,
 * and FakeRegistration supplies the props, recording what was sent and keeping the completion
 * callback. A test fills the fields, submits, and then either checks that validation stopped the
 * attempt or calls the kept callback to finish it. In each test the fake is declared before the
 * window, so it outlives the widget whose callback points back to it.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <functional>
#include <memory>
#include <optional>

#include "../../support/widget_probe.hpp"
#include "ui/sign_in/registration_window.hpp"

using namespace velto::ui;

namespace {

// Owns the window under test and shows it at once, because isVisible() on a child label is true
// only while its window is shown.
struct Window {
  explicit Window(RegistrationProps props) : widget(NewRegistrationWindow(std::move(props))) {
    widget->show();
  }
  QLineEdit* field(const char* name) const { return widget->findChild<QLineEdit*>(name); }
  QLabel* status() const { return widget->findChild<QLabel*>("registrationStatus"); }
  // Takes the first push button found, without a name, so adding another button to the window
  // could change which one the tests click.
  QPushButton* create() const { return widget->findChild<QPushButton*>(); }
  void fill(const RegistrationFields& f) const {
    field("registrationUser")->setText(f.User);
    field("registrationEmail")->setText(f.Email);
    field("registrationMood")->setText(f.Mood);
    field("registrationPassword")->setText(f.Password);
    field("registrationConfirmation")->setText(f.Confirmation);
  }
  void submit() const { QTest::mouseClick(create(), Qt::LeftButton); }
  std::unique_ptr<QWidget> widget;
};

// Stands in for the account service. An attempt stays pending until the test calls done, so the
// state in between can be checked.
struct FakeRegistration {
  int calls = 0;
  std::optional<RegistrationFields> sent;
  std::function<void(const QString&)> done;
  RegistrationProps props() {
    RegistrationProps p;
    // Captures this, so the fake must stay at the same address and outlive any window that may
    // still call it.
    p.OnCreateAccount = [this](const RegistrationFields& f, std::function<void(const QString&)> d) {
      ++calls;
      sent = f;
      done = std::move(d);
    };
    return p;
  }
};

}  // namespace

// Lets the struct be a test data column and be read by QFETCH. The macro has to stand at global
// scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(RegistrationFields)

class RegistrationWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void windowShape() {
    FakeRegistration fake;
    Window w(fake.props());
    QCOMPARE(w.widget->windowTitle(), QStringLiteral("Create Account"));
    QCOMPARE(w.widget->size(), QSize(400, 400));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    QCOMPARE(w.widget->minimumSize(), w.widget->maximumSize());
    QCOMPARE(w.create()->text(), QStringLiteral("Create Account"));
    QCOMPARE(w.field("registrationPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(w.field("registrationConfirmation")->echoMode(), QLineEdit::Password);
    QVERIFY(!w.status()->isVisible());
  }

  void placeholders_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("placeholder");
    QTest::newRow("user") << "registrationUser"
                          << "Choose a Velto name";
    QTest::newRow("email") << "registrationEmail"
                           << "Email address";
    QTest::newRow("mood") << "registrationMood"
                          << "Your mood (optional)";
    QTest::newRow("password") << "registrationPassword"
                              << "Choose a password";
    QTest::newRow("confirmation") << "registrationConfirmation"
                                  << "Confirm password";
  }

  void placeholders() {
    QFETCH(QString, field);
    QFETCH(QString, placeholder);
    FakeRegistration fake;
    Window w(fake.props());
    QCOMPARE(w.field(qPrintable(field))->placeholderText(), placeholder);
  }

  void validation_data() {
    QTest::addColumn<RegistrationFields>("fields");
    QTest::addColumn<QString>("status");
    const QString required = "Username and Email are required";
    QTest::newRow("nothing") << RegistrationFields{} << required;
    QTest::newRow("no name") << RegistrationFields{"", "a@b", "", "pw", "pw"} << required;
    QTest::newRow("no email") << RegistrationFields{"alice", "", "", "pw", "pw"} << required;
    QTest::newRow("no @") << RegistrationFields{"alice", "alice.example.org", "", "pw", "pw"}
                          << "Invalid email address";
    // This row breaks two rules, an empty name and an address without @. The message about
    // required fields wins, so that check comes first.
    QTest::newRow("@ before name check")
        << RegistrationFields{"", "nope", "", "pw", "pw"} << required;
    // The passwords differ only in case, so the comparison must be case-sensitive.
    QTest::newRow("mismatch") << RegistrationFields{"alice", "a@b", "", "pw", "pW"}
                              << "Passwords do not match";
    QTest::newRow("confirmation left empty")
        << RegistrationFields{"alice", "a@b", "", "pw", ""} << "Passwords do not match";
    // The address lacks @ and the passwords differ too. The address is reported, which fixes the
    // order: required fields, then address, then passwords.
    QTest::newRow("mismatch after bad email")
        << RegistrationFields{"alice", "ab", "", "pw", "x"} << "Invalid email address";
  }

  void validation() {
    QFETCH(RegistrationFields, fields);
    QFETCH(QString, status);
    FakeRegistration fake;
    Window w(fake.props());
    w.fill(fields);
    w.submit();
    QVERIFY(w.status()->isVisible());
    QCOMPARE(w.status()->text(), status);
    // A rejected form must not reach the backend, and the button stays enabled so the user can
    // correct the fields and try again.
    QCOMPARE(fake.calls, 0);
    QVERIFY(w.create()->isEnabled());
  }

  void sendsTheTextsAsTyped_data() {
    QTest::addColumn<RegistrationFields>("fields");
    QTest::newRow("plain") << RegistrationFields{"alice", "alice@example.org", "", "pw", "pw"};
    // Surrounding spaces must survive in every field, the password included.
    QTest::newRow("untrimmed") << RegistrationFields{" bob ", " b@x ", " happy ", " p ", " p "};
    // Two empty passwords match each other, so the form passes validation and is sent.
    QTest::newRow("no passwords") << RegistrationFields{"carol", "c@x", "hi", "", ""};
  }

  void sendsTheTextsAsTyped() {
    QFETCH(RegistrationFields, fields);
    FakeRegistration fake;
    Window w(fake.props());
    w.fill(fields);
    w.submit();
    QCOMPARE(fake.calls, 1);
    QCOMPARE(fake.sent->User, fields.User);
    QCOMPARE(fake.sent->Email, fields.Email);
    QCOMPARE(fake.sent->Mood, fields.Mood);
    QCOMPARE(fake.sent->Password, fields.Password);
    QCOMPARE(w.status()->text(), QStringLiteral("Connecting to Velto..."));
    // The fake has not called done yet, so the attempt is still pending and the button must block
    // a second one.
    QVERIFY(!w.create()->isEnabled());
  }

  void resultGoesToTheStatus_data() {
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("shown");
    QTest::newRow("cannot connect") << "Cannot connect to ws://localhost:8080/cable" << true;
    // An empty result hides the status label instead of showing an empty line.
    QTest::newRow("shown elsewhere") << "" << false;
  }

  void resultGoesToTheStatus() {
    QFETCH(QString, result);
    QFETCH(bool, shown);
    FakeRegistration fake;
    Window w(fake.props());
    w.fill({"alice", "a@b", "", "pw", "pw"});
    w.submit();
    // Finishes the attempt synchronously, so the checks below need no event loop.
    fake.done(result);
    QCOMPARE(w.status()->isVisible(), shown);
    if (shown) QCOMPARE(w.status()->text(), result);
    QVERIFY(w.create()->isEnabled());
    // The fields still hold valid values, so a second click must start attempt number two. This
    // shows that the button works again and is not just drawn as enabled.
    w.submit();
    QCOMPARE(fake.calls, 2);
  }

  void resultAfterCloseIsDropped() {
    FakeRegistration fake;
    // Held by pointer so the window can be destroyed in the middle of an attempt while the fake
    // and its stored callback live on.
    auto w = std::make_unique<Window>(fake.props());
    w->fill({"alice", "a@b", "", "pw", "pw"});
    w->submit();
    QPointer<QWidget> window = w->widget.get();
    w.reset();
    QVERIFY(window.isNull());
    // The callback now outlives its window. It must neither touch the destroyed label nor bring
    // the message up in some other window.
    fake.done("Cannot connect to ws://localhost:8080/cable");
    QCoreApplication::processEvents();
    QVERIFY(!velto::testing::ShownAnywhere("Cannot connect"));
    QCOMPARE(velto::testing::VisibleWindows(), 0);
  }
};

QTEST_MAIN(RegistrationWindowTest)
#include "registration_window_test.moc"
