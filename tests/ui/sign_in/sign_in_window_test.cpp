/*
 * Tests the sign-in window with a backend that the test controls. Window wraps the real widget and
 * finds its parts by object name or label, while FakeSignIn counts attempts, stores the
 * credentials and keeps the completion callback. Calling that callback with an error ends the
 * attempt and lets the user retry, whereas an empty string leaves the connecting text in place.
 * Other tests cover the layout, prefilling, the Return key and a result that arrives after the
 * window has closed.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <functional>
#include <memory>

#include "../../support/widget_probe.hpp"
#include "ui/sign_in/sign_in_window.hpp"

using namespace velto::ui;

namespace {

// Owns and shows the widget. Its accessors search again on each call, so they hold no pointers
// that could go stale.
struct Window {
  explicit Window(SignInProps props) : widget(NewSignInWindow(std::move(props))) { widget->show(); }
  QLineEdit* user() const { return widget->findChild<QLineEdit*>("signInUser"); }
  QLineEdit* password() const { return widget->findChild<QLineEdit*>("signInPassword"); }
  QLabel* status() const { return widget->findChild<QLabel*>("signInStatus"); }
  // The buttons are told apart by their visible label, so changing a label in the window breaks
  // these lookups, which then return null.
  QPushButton* button(const QString& text) const {
    for (QPushButton* b : widget->findChildren<QPushButton*>()) {
      if (b->text() == text) return b;
    }
    return nullptr;
  }
  void signIn() const { QTest::mouseClick(button("Sign In"), Qt::LeftButton); }
  std::unique_ptr<QWidget> widget;
};

// A sign-in that stays pending until the test finishes it.
struct FakeSignIn {
  int calls = 0;
  QString user, password;
  std::function<void(const QString&)> done;
  // Leaves OnCreateAccount unset; createAccountOpens adds its own handler to the returned copy.
  SignInProps props() {
    SignInProps p;
    p.Version = "1.0.0-Velto (Forensic)";
    // Captures this, so the fake has to outlive the window. The tests ensure that by declaring it
    // first.
    p.OnSignIn = [this](const QString& u, const QString& pw,
                        std::function<void(const QString&)> d) {
      ++calls;
      user = u;
      password = pw;
      done = std::move(d);
    };
    return p;
  }
};

}  // namespace

class SignInWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void windowShape() {
    FakeSignIn fake;
    Window w(fake.props());
    QCOMPARE(w.widget->windowTitle(), QString::fromUtf8("Velto™ - Sign In"));
    QCOMPARE(w.widget->size(), QSize(400, 600));
    QCOMPARE(w.widget->minimumSize(), w.widget->maximumSize());
    QCOMPARE(w.user()->placeholderText(), QStringLiteral("Velto Name"));
    QCOMPARE(w.password()->placeholderText(), QStringLiteral("Password"));
    QCOMPARE(w.password()->echoMode(), QLineEdit::Password);
    QVERIFY(w.button("Create Account"));
    // The style picks the button's filled accent face from this dynamic property, as the theme
    // tests show in pixels.
    QCOMPARE(w.button("Sign In")->property("importance").toString(), QStringLiteral("high"));
  }

  void rowsTopToBottom() {
    FakeSignIn fake;
    Window w(fake.props());
    w.signIn();  // shows the status label so it has a place
    QVERIFY(w.status()->isVisible());
    QLabel* version = nullptr;
    for (QLabel* l : w.widget->findChildren<QLabel*>()) {
      // The window puts "Version " in front of the string given in the props.
      if (l->text() == "Version 1.0.0-Velto (Forensic)") version = l;
    }
    QVERIFY(version);
    // Expected order from top to bottom. The loop compares neighbours, so index 1 checks the name
    // field against the password field.
    const QList<QWidget*> order{
        w.user(), w.password(), w.status(), w.button("Sign In"), w.button("Create Account"),
        version};
    for (int i = 1; i < order.size(); ++i) {
      // The widgets may have different parents, so their positions are mapped to the window before
      // they are compared.
      const int above = order[i - 1]->mapTo(w.widget.get(), QPoint(0, 0)).y();
      const int below = order[i]->mapTo(w.widget.get(), QPoint(0, 0)).y();
      // On failure the index names the lower widget of the pair that is out of order.
      QVERIFY2(above < below, qPrintable(QString::number(i)));
    }
    // The flexible space pushes the version to the foot of the window.
    QVERIFY(version->mapTo(w.widget.get(), QPoint(0, version->height())).y() > 540);
  }

  void statusHiddenAtFirst() {
    FakeSignIn fake;
    Window w(fake.props());
    QVERIFY(!w.status()->isVisible());
  }

  void prefillOnlyEmptyFields_data() {
    QTest::addColumn<QString>("typedUser");
    QTest::addColumn<QString>("typedPassword");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("untouched") << ""
                               << ""
                               << "alice"
                               << "s3cret";
    // The fields are judged separately: a typed name stays while the empty password beside it is
    // still filled in. This can pair bob with the stored password of alice.
    QTest::newRow("name typed first") << "bob"
                                      << ""
                                      << "bob"
                                      << "s3cret";
    QTest::newRow("both typed") << "bob"
                                << "pw"
                                << "bob"
                                << "pw";
  }

  void prefillOnlyEmptyFields() {
    QFETCH(QString, typedUser);
    QFETCH(QString, typedPassword);
    QFETCH(QString, user);
    QFETCH(QString, password);
    FakeSignIn fake;
    Window w(fake.props());
    w.user()->setText(typedUser);
    w.password()->setText(typedPassword);
    // Runs after the texts are set, as when stored credentials arrive once the user has begun
    // typing.
    PrefillSignIn(w.widget.get(), "alice", "s3cret");
    QCOMPARE(w.user()->text(), user);
    QCOMPARE(w.password()->text(), password);
    QVERIFY(!w.status()->isVisible());
    QCOMPARE(fake.calls, 0);  // filling the fields alone starts nothing
  }

  void validation_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("started");
    // One message covers a missing name, a missing password and both.
    const QString missing = "Please enter username and password";
    QTest::newRow("both empty") << ""
                                << "" << missing << false;
    QTest::newRow("only password") << ""
                                   << "pw" << missing << false;
    QTest::newRow("only user") << "alice"
                               << "" << missing << false;
    QTest::newRow("both given") << "alice"
                                << "pw"
                                << "Connecting to Velto..." << true;
    // A single space counts as a name. Nothing is trimmed, so the backend must receive exactly " "
    // and " pw ".
    QTest::newRow("blank name as typed") << " "
                                         << " pw "
                                         << "Connecting to Velto..." << true;
  }

  void validation() {
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, status);
    QFETCH(bool, started);
    FakeSignIn fake;
    Window w(fake.props());
    w.user()->setText(user);
    w.password()->setText(password);
    w.signIn();
    QVERIFY(w.status()->isVisible());
    QCOMPARE(w.status()->text(), status);
    // Rejected input must show its message without the backend being called at all.
    QCOMPARE(fake.calls, started ? 1 : 0);
    if (started) {
      QCOMPARE(fake.user, user);
      QCOMPARE(fake.password, password);
    }
  }

  void connectingUntilTheResult_data() {
    QTest::addColumn<QString>("result");
    QTest::newRow("wrong password") << "Error: invalid username or password";
    QTest::newRow("unreachable") << "Error: could not reach any Velto Vuruz: refused";
    // Server text may contain markup, and the label must show the tags literally. The plain text
    // format checked below ensures that.
    QTest::newRow("markup stays text") << "Error: <b>bad</b>";
  }

  void connectingUntilTheResult() {
    QFETCH(QString, result);
    FakeSignIn fake;
    Window w(fake.props());
    w.user()->setText("alice");
    w.password()->setText("pw");
    w.signIn();
    QCOMPARE(w.status()->text(), QStringLiteral("Connecting to Velto..."));
    QVERIFY(!w.button("Sign In")->isEnabled());
    w.signIn();
    // Return in the password field is a second way to start a sign-in, so disabling the button
    // alone would not stop it. Both ways are tried while the first attempt is pending.
    QTest::keyClick(w.password(), Qt::Key_Return);
    QCOMPARE(fake.calls, 1);  // no second attempt while one runs

    fake.done(result);
    QCOMPARE(w.status()->text(), result);
    QCOMPARE(w.status()->textFormat(), Qt::PlainText);
    QVERIFY(w.status()->isVisible());
    QVERIFY(w.button("Sign In")->isEnabled());
    // A failed attempt keeps both fields, so the user can correct one and retry without typing
    // everything again.
    QCOMPARE(w.user()->text(), QStringLiteral("alice"));
    QCOMPARE(w.password()->text(), QStringLiteral("pw"));
    w.signIn();
    QCOMPARE(fake.calls, 2);
  }

  void successLeavesConnecting() {
    FakeSignIn fake;
    Window w(fake.props());
    w.user()->setText("alice");
    w.password()->setText("pw");
    w.signIn();
    // An empty result means there is no error to show. Unlike in the registration window, it does
    // not hide the status, so the connecting text stays.
    fake.done(QString());
    QCOMPARE(w.status()->text(), QStringLiteral("Connecting to Velto..."));
  }

  void resultAfterCloseIsDropped() {
    FakeSignIn fake;
    auto w = std::make_unique<Window>(fake.props());
    w->user()->setText("alice");
    w->password()->setText("pw");
    w->signIn();
    QPointer<QWidget> window = w->widget.get();
    // Destroys the widget while the attempt is pending. The fake still holds the callback, which
    // is called below with no window left to show its error.
    w.reset();
    QVERIFY(window.isNull());
    fake.done("Error: authentication timeout");
    QCoreApplication::processEvents();
    QVERIFY(!velto::testing::ShownAnywhere("authentication timeout"));
    QCOMPARE(velto::testing::VisibleWindows(), 0);
  }

  void returnInPasswordSignsIn() {
    FakeSignIn fake;
    Window w(fake.props());
    w.user()->setText("alice");
    w.password()->setText("pw");
    // The key goes straight to the password field, so the attempt starts without any click on the
    // button.
    QTest::keyClick(w.password(), Qt::Key_Return);
    QCOMPARE(fake.calls, 1);
  }

  void createAccountOpens() {
    FakeSignIn fake;
    int opened = 0;
    // A local copy of the props gets the extra handler while OnSignIn still leads to the fake. The
    // last check can therefore prove that opening registration starts no sign-in.
    SignInProps p = fake.props();
    p.OnCreateAccount = [&opened] { ++opened; };
    Window w(std::move(p));
    QTest::mouseClick(w.button("Create Account"), Qt::LeftButton);
    QCOMPARE(opened, 1);
    QCOMPARE(fake.calls, 0);
  }
};

QTEST_MAIN(SignInWindowTest)
#include "sign_in_window_test.moc"
