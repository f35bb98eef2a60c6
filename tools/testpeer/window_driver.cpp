/*
 * Drives the application's real windows from JSON commands and reports what they show. install()
 * builds the windows once and starts a watcher for desktop notifications; after that handle()
 * takes the "ui_" commands, finds widgets by title, object name or button text, and clicks or
 * fills them. Steps that depend on the event loop are chained through waitUntil(), so a reply may
 * be sent long after handle() has returned. Widgets can be destroyed between two such steps, which
 * is why the callbacks look them up again or hold them in QPointer. describe() adds a snapshot of
 * windows, message boxes and notifications to a state object.
 */
#include "window_driver.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDialog>
#include <QIcon>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "app/app_metadata.hpp"
#include "app/update_check.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/chat_windows.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/login_windows.hpp"
#include "app/windows/main_window.hpp"
#include "app/windows/settings_window.hpp"
#include "builtin_icon.hpp"
#include "ui/bubbles/message_bubble.hpp"
#include "ui/chat_view/message_log.hpp"
#include "ui/sidebar/contact_list.hpp"
#include "ui/theme/velto_theme.hpp"

namespace velto::testpeer {

// Copies of the Notify calls this process makes on the session bus. The notification server
// is shared by every client on the bus, so the calls are watched from a monitor connection
// rather than read back from the server.
class NotificationSpy : public QDBusVirtualObject {
 public:
  // True only once the bus has accepted the monitor request. The main session connection has to be
  // up first, because its unique name goes into the match rule below.
  bool start() {
    QDBusConnection main = QDBusConnection::sessionBus();
    if (!main.isConnected()) return false;
    // A connection that has become a monitor can no longer send messages, so a separate named one
    // is opened and the application's own session connection stays usable.
    monitor_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("velto-testpeer-notifications"));
    if (!monitor_.isConnected()) return false;
    // A monitor must never answer, so the copies land here and are taken as handled.
    monitor_.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::SingleNode);
    // The rule matches on the sender's unique bus name, so notifications from other programs on
    // the desktop never reach seen_. The call blocks for at most 5 seconds, and an error or a
    // timeout makes start() return false.
    QDBusMessage become = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Monitoring"), QStringLiteral("BecomeMonitor"));
    become << QStringList{QStringLiteral("type='method_call',interface='org.freedesktop."
                                         "Notifications',member='Notify',sender='%1'")
                              .arg(main.baseService())}
           << uint(0);
    return monitor_.call(become, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }

  QString introspect(const QString&) const override { return {}; }

  // Notify carries the application name, replaced id, icon, summary and body in that order, so
  // title and body are arguments 3 and 4 and at least five are needed. Anything else is swallowed
  // without being recorded.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
    const QVariantList args = m.arguments();
    if (m.member() == QLatin1String("Notify") && args.size() >= 5) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.append(QJsonObject{{"title", args[3].toString()}, {"body", args[4].toString()}});
    }
    return true;
  }

  // Returns a copy taken under the lock, so the caller can keep it while further notifications are
  // appended.
  QJsonArray seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // QDBusConnection has no default constructor, so the member starts as a placeholder that start()
  // replaces with the monitor connection.
  QDBusConnection monitor_{QString()};
  mutable std::mutex mu_;
  QJsonArray seen_;
};

namespace {

using namespace std::chrono_literals;
// Default limit for one waitUntil() step, not for a whole command: a command that chains three
// waits may take up to three times as long before it fails.
constexpr auto kPatience = 15s;

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Calls check every 25 ms until it answers true or the time is up, then then(ok). The first
// check runs on the next turn of the event loop, after whatever the caller just triggered.
void waitUntil(std::function<bool()> check, std::function<void(bool)> then,
               std::chrono::milliseconds patience = kPatience) {
  // The timer has no parent and owns both callbacks through its connection. It deletes itself
  // after the final tick, so callers have nothing to keep or free.
  auto* timer = new QTimer;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  timer->setInterval(25);
  QObject::connect(timer, &QTimer::timeout,
                   [timer, check = std::move(check), then = std::move(then), deadline] {
                     // The check comes before the clock, so a condition that turns true on the
                     // last tick still counts as success. With the default 15 s and a tick every
                     // 25 ms that is about 600 checks at most.
                     const bool ok = check();
                     if (!ok && std::chrono::steady_clock::now() < deadline) return;
                     // Stopped before then() runs, so a callback that spins its own event loop
                     // cannot be entered a second time by another tick.
                     timer->stop();
                     timer->deleteLater();
                     then(ok);
                   });
  timer->start();
}

// Drops the mnemonic marks from button and menu texts, so "&Verify" compares equal to "Verify".
QString plain(QString text) {
  return text.remove(QLatin1Char('&'));
}

// Qt also lists top-level widgets that are hidden, such as closed windows not yet deleted; these
// must not be mistaken for what the user sees.
QList<QWidget*> visibleWindows() {
  QList<QWidget*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) out.append(w);
  return out;
}

// The title must match exactly. A window with the right title but the wrong type is passed over
// and the search goes on, so a dialog and a plain window may share a title.
template <typename T = QWidget>
T* windowTitled(const QString& title) {
  for (QWidget* w : visibleWindows())
    if (w->windowTitle() == title)
      if (auto* t = qobject_cast<T*>(w)) return t;
  return nullptr;
}

// A null root gives a null result, so callers can pass the outcome of a window lookup straight in
// and test only the button. Hidden buttons, for instance on a page not being shown, are skipped.
QAbstractButton* buttonIn(QWidget* root, const QString& text) {
  if (root == nullptr) return nullptr;
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
    if (plain(b->text()) == text && b->isVisible()) return b;
  return nullptr;
}

// A null parent matches any visible message box; otherwise only a box whose direct parent is that
// widget counts.
QMessageBox* messageBoxOver(QWidget* parent) {
  for (QWidget* w : visibleWindows())
    if (auto* box = qobject_cast<QMessageBox*>(w))
      if (parent == nullptr || box->parentWidget() == parent) return box;
  return nullptr;
}

// Callers that dismiss the box take this copy first, since the box may not outlive the click that
// closes it.
QJsonObject boxInfo(QMessageBox* box) {
  return QJsonObject{{"dialog_title", box->windowTitle()}, {"dialog_text", box->text()}};
}

// A real click: the press and release go through the toolkit, so a modal dialog over the
// button's window swallows them as it would the user's.
void click(QAbstractButton* b) {
  QTest::mouseClick(b, Qt::LeftButton);
}

// Replaces the content of the line edit with this object name and does nothing when there is no
// such field. insert() is subject to the field's validator, as typing is, whereas setText() would
// bypass it.
void fill(QWidget* root, const char* name, const QString& text) {
  if (auto* field = root->findChild<QLineEdit*>(QString::fromLatin1(name))) {
    field->setFocus();
    field->selectAll();
    field->clear();
    field->insert(text);
  }
}

// Every failed command answers in this shape: ok false, the reason, and the titles of the windows
// visible at that moment, which show where the interface got stuck.
QJsonObject failure(const QString& why) {
  QJsonObject r{{"ok", false}, {"error", why}};
  QJsonArray shown;
  for (QWidget* w : visibleWindows()) shown.append(w->windowTitle());
  r["windows"] = shown;
  return r;
}

// Found by its exact title, trademark sign included. If the window's title changes, this string
// has to change with it or ui_signin and ui_register will time out.
QWidget* signInWindow() {
  return windowTitled(QStringLiteral("Velto™ - Sign In"));
}

// QDialogs are left out, and QMessageBox is one, so a notice titled "Create Account" is not taken
// for the registration window itself.
QWidget* registrationWindow() {
  for (QWidget* w : visibleWindows())
    if (w->windowTitle() == QLatin1String("Create Account") && qobject_cast<QDialog*>(w) == nullptr)
      return w;
  return nullptr;
}

// Null when there is no sidebar or no list of that name in it; rowsOf() and rowNamed() both accept
// that null.
QListView* sidebarList(app::VeltoApp& app, const char* name) {
  QWidget* sidebar = app.Main.sidebar;
  return sidebar != nullptr ? sidebar->findChild<QListView*>(QString::fromLatin1(name)) : nullptr;
}

// Reads the model rather than the painted list, so rows scrolled out of view are included. A null
// list gives an empty array.
QJsonArray rowsOf(QListView* list) {
  QJsonArray rows;
  if (list == nullptr) return rows;
  QAbstractItemModel* model = list->model();
  for (int i = 0; i < model->rowCount(); ++i) {
    const QModelIndex at = model->index(i, 0);
    rows.append(QJsonObject{
        {"key", at.data(ui::ContactListView::KeyRole).toString()},
        {"label", at.data(Qt::DisplayRole).toString()},
        {"status", at.data(ui::ContactListView::StatusRole).toString()},
        {"unread", at.data(ui::ContactListView::UnreadRole).toInt()},
    });
  }
  return rows;
}

// The row of list whose key or label is name; -1 when there is none.
int rowNamed(QListView* list, const QString& name) {
  if (list == nullptr) return -1;
  QAbstractItemModel* model = list->model();
  for (int i = 0; i < model->rowCount(); ++i) {
    const QModelIndex at = model->index(i, 0);
    if (at.data(ui::ContactListView::KeyRole).toString() == name ||
        at.data(Qt::DisplayRole).toString() == name)
      return i;
  }
  return -1;
}

// The newest view of the conversation that is on screen.
QWidget* chatViewOf(app::VeltoApp& app, const std::string& name) {
  // The views are walked from the back so that the latest one wins, and those not visible are
  // passed over.
  const std::vector<app::ChatLog*> views = app.Conversations->views(name);
  for (auto v = views.rbegin(); v != views.rend(); ++v) {
    // A ChatLog is not known to be a QObject from its type alone, hence the dynamic cast. The
    // widget wanted is the parent of that object, not the object itself.
    auto* object = dynamic_cast<QObject*>(*v);
    if (object == nullptr) continue;
    auto* view = qobject_cast<QWidget*>(object->parent());
    if (view != nullptr && view->isVisible()) return view;
  }
  return nullptr;
}

// The key of a sidebar row for name: a contact, or a group by its id or its name.
QString conversationKey(app::VeltoApp& app, const QString& name) {
  // Contacts are searched before groups, so a contact wins when both carry the same label. A name
  // with no row comes back unchanged, which lets a caller pass a conversation key directly.
  for (const char* list : {"contactList", "groupList"}) {
    QListView* view = sidebarList(app, list);
    // A row of 0 or more also proves that view is not null, because rowNamed() answers -1 for a
    // null list.
    const int row = rowNamed(view, name);
    if (row >= 0) return view->model()->index(row, 0).data(ui::ContactListView::KeyRole).toString();
  }
  return name;
}

QJsonArray bubblesOf(QWidget* view) {
  QJsonArray out;
  auto* log =
      view != nullptr ? view->findChild<ui::MessageLog*>(QStringLiteral("messageLog")) : nullptr;
  if (log == nullptr) return out;
  for (int i = 0; i < log->count(); ++i) {
    // Entries of the log that are not message bubbles are skipped, so positions in the result need
    // not equal positions in the log.
    auto* bubble = dynamic_cast<ui::MessageBubble*>(log->bubbleAt(i));
    if (bubble == nullptr) continue;
    QString author, text, time, delivery;
    for (QLabel* label : bubble->findChildren<QLabel*>()) {
      const QString name = label->objectName();
      if (name == QLatin1String("bubbleSender")) {
        author = label->text();
      } else if (name == QLatin1String("bubbleTime")) {
        time = label->text();
      } else if (name == QLatin1String("bubbleDelivery")) {
        // isHidden() asks whether the label itself was hidden. isVisible() would also be false
        // when a parent is not showing, and the delivery text would then be lost.
        if (!label->isHidden()) delivery = label->text();
      } else if (name != QLatin1String("bubbleDay")) {
        // Any label without one of the four known object names counts as message text, and several
        // are joined without a separator. A new label added to the bubble needs a case here or it
        // will end up in "text".
        text += label->text();
      }
    }
    out.append(QJsonObject{{"author", author},
                           {"text", text},
                           {"mine", bubble->mine()},
                           {"time", time},
                           {"delivery", delivery}});
  }
  return out;
}

}  // namespace

// The environment variable gives the initial update endpoint; ui_check_updates can replace it
// later.
WindowDriver::WindowDriver(app::VeltoApp& app) : app_(app) {
  if (const char* url = std::getenv("VELTO_TEST_UPDATE_URL")) updateEndpoint_ = url;
}

// Defined here because NotificationSpy is a complete type only in this file, and destroying spy_
// needs the full type.
WindowDriver::~WindowDriver() = default;

// A second call returns at once, so a repeated install_windows neither builds the windows twice
// nor loses the notifications recorded so far.
void WindowDriver::install() {
  if (installed_) return;
  installed_ = true;
  app::RegisterAppMetadata();
  // An icon the application already has is kept; the built-in one only fills the gap.
  if (app_.App->windowIcon().isNull()) app_.App->setWindowIcon(QIcon(assets::BuiltinIconPath()));
  ui::InstallVeltoTheme(*app_.App);
  app::ApplyStoredSettings(app_);

  // What the product's entry point does, in its order.
  app::InstallMainWindow(app_);
  app::InstallChatWindows(app_);
  app::InstallProfileAndSettings(app_);
  app::InstallHomeView(app_);
  app::VeltoApp* self = &app_;
  // Both Shell members are looked up when the inner callback runs, not now, so the checkForUpdates
  // assigned further down is the one used after sign-in.
  app_.Shell.openSignIn = [self] {
    app::ShowLoginWindow(app::MakeLoginWindowContext(*self), [self] {
      if (self->Shell.showMainWindow) self->Shell.showMainWindow();
      if (self->Shell.checkForUpdates) self->Shell.checkForUpdates();
    });
  };
  // The one difference: the update check asks the test's endpoint, not the hosted one.
  app_.Shell.checkForUpdates = [this] {
    // The endpoint is read on each check, so a change made by ui_check_updates applies to the next
    // one. While it is empty the default in UpdateCheckOptions stands.
    app::UpdateCheckOptions options;
    if (!updateEndpoint_.empty()) options.endpoint = updateEndpoint_;
    app::CheckForUpdates(app_, options);
  };

  // Notify calls made before this point are not recorded. If the spy cannot start it is dropped,
  // and "notifications_watched" turns false so that an empty list is not read as proof that
  // nothing was shown.
  spy_ = std::make_unique<NotificationSpy>();
  if (!spy_->start()) spy_.reset();
}

// Leaves state untouched until install() has run. "main_window" is an empty string while the main
// window is missing or hidden.
void WindowDriver::describe(QJsonObject& state) const {
  if (!installed_) return;
  QJsonArray windows, boxes;
  for (QWidget* w : visibleWindows()) {
    windows.append(w->windowTitle());
    if (auto* box = qobject_cast<QMessageBox*>(w)) boxes.append(boxInfo(box));
  }
  state["windows"] = windows;
  state["message_boxes"] = boxes;
  state["notifications"] = spy_ ? spy_->seen() : QJsonArray();
  state["notifications_watched"] = spy_ != nullptr;
  QWidget* main = app_.Main.window;
  state["main_window"] = main != nullptr && main->isVisible() ? main->windowTitle() : QString();
}

// False means the command is not one of this driver's and no reply was sent. True means it was
// taken, and the reply has been sent or will come from a waitUntil() callback. The reference c is
// good only during this call, so the callbacks capture copies of the values they need.
bool WindowDriver::handle(const QString& cmd, const QJsonObject& c, const Reply& reply) {
  if (cmd == "install_windows") {
    install();
    reply(QJsonObject{{"ok", true}, {"notifications_watched", spy_ != nullptr}});
    return true;
  }
  if (!cmd.startsWith("ui_")) return false;
  if (!installed_) {
    reply(failure("install_windows first"));
    return true;
  }

  // Captures c by reference, so it may only be called before handle() returns, never from a
  // waiting callback. Without a "server" field the current address stays.
  auto setServer = [this, &c] {
    if (!c.contains("server")) return;
    app_.session().link().setServerAddress(c["server"].toString().toStdString());
  };

  if (cmd == "ui_signin") {
    setServer();
    const QString user = c["user"].toString(), password = c["password"].toString();
    // A sign-in window that is already up is used again, so a second attempt after a refusal goes
    // through the same window.
    if (signInWindow() == nullptr && app_.Shell.openSignIn) app_.Shell.openSignIn();
    waitUntil([] { return signInWindow() != nullptr; },
              [this, user, password, reply](bool ok) {
                // A successful sign-in can destroy the window and its children while the later
                // steps still wait. The QPointers then turn null instead of dangling.
                QPointer<QWidget> window = signInWindow();
                if (!ok || window == nullptr) return reply(failure("no sign-in window"));
                fill(window, "signInUser", user);
                fill(window, "signInPassword", password);
                QPointer<QAbstractButton> button = buttonIn(window, "Sign In");
                QPointer<QLabel> status = window->findChild<QLabel*>("signInStatus");
                if (button == nullptr || status == nullptr)
                  return reply(failure("no Sign In button"));
                click(button);
                // Done when the main window replaced the sign-in window, or when the window
                // shows the outcome and takes "Sign In" again.
                auto signedIn = [this, window] {
                  // The sign-in window must be destroyed, not merely hidden, and the main window
                  // must be visible before this counts as signed in.
                  QWidget* main = app_.Main.window;
                  return window == nullptr && main != nullptr && main->isVisible();
                };
                auto refused = [window, button, status] {
                  // The window is tested first because the button and the status label are its
                  // children and go away with it. The "Connecting to Velto..." text is progress,
                  // not an outcome, so it keeps the wait going.
                  return window != nullptr && status->isVisible() && button->isEnabled() &&
                         status->text() != QLatin1String("Connecting to Velto...");
                };
                // The wait ends on either outcome, so its flag cannot tell which one held and the
                // callback asks both again. This step gets 30 s instead of the default 15.
                waitUntil([=] { return signedIn() || refused(); },
                          [this, signedIn, refused, status, reply](bool) {
                            if (signedIn())
                              return reply(QJsonObject{
                                  {"ok", true}, {"main_window", app_.Main.window->windowTitle()}});
                            if (refused())
                              return reply(QJsonObject{{"ok", false}, {"status", status->text()}});
                            QJsonObject r = failure("sign-in did not finish");
                            if (status != nullptr) r["status"] = status->text();
                            reply(r);
                          },
                          30s);
              });
    return true;
  }

  if (cmd == "ui_register") {
    setServer();
    const QString user = c["user"].toString(), email = c["email"].toString(),
                  mood = c["mood"].toString(), password = c["password"].toString();
    if (signInWindow() == nullptr && app_.Shell.openSignIn) app_.Shell.openSignIn();
    waitUntil([] { return signInWindow() != nullptr; },
              [=](bool ok) {
                // "Create Account" names two buttons: this one in the sign-in window opens the
                // registration window, and the one inside that window submits the form. The root
                // passed to buttonIn() tells them apart.
                QAbstractButton* create = ok ? buttonIn(signInWindow(), "Create Account") : nullptr;
                if (create == nullptr)
                  return reply(failure("no Create Account in the sign-in window"));
                click(create);
                waitUntil(
                    [] { return registrationWindow() != nullptr; },
                    [=](bool ok) {
                      QPointer<QWidget> window = registrationWindow();
                      if (!ok || window == nullptr) return reply(failure("no registration window"));
                      fill(window, "registrationUser", user);
                      fill(window, "registrationEmail", email);
                      fill(window, "registrationMood", mood);
                      fill(window, "registrationPassword", password);
                      // The confirmation gets the same value as the password, so this command
                      // cannot produce a mismatch.
                      fill(window, "registrationConfirmation", password);
                      QPointer<QAbstractButton> button = buttonIn(window, "Create Account");
                      QPointer<QLabel> status = window->findChild<QLabel*>("registrationStatus");
                      if (button == nullptr || status == nullptr)
                        return reply(failure("no Create Account button"));
                      click(button);
                      auto verification = [] { return windowTitled<QDialog>("Verify Email"); };
                      auto outcome = [=] {
                        // The null test has to come first: messageBoxOver() would match any box
                        // for a null parent, and the button and status below would be null too.
                        if (window == nullptr || verification() != nullptr ||
                            messageBoxOver(window) != nullptr)
                          return true;
                        return button->isEnabled() && status->isVisible() &&
                               status->text() != QLatin1String("Connecting to Velto...");
                      };
                      waitUntil(outcome, [=](bool ok) {
                        // Here ok means that some outcome appeared in time, not that an account
                        // was made. A refusal shown in the status label gives ok true with
                        // verification false and the refusal in "status".
                        QJsonObject r{{"ok", ok}, {"verification", verification() != nullptr}};
                        if (window == nullptr) {
                          r["closed"] = true;
                        } else {
                          if (QMessageBox* box = messageBoxOver(window)) {
                            QJsonObject info = boxInfo(box);
                            r["dialog_title"] = info["dialog_title"];
                            r["dialog_text"] = info["dialog_text"];
                          }
                          r["status"] = status->isVisible() ? status->text() : QString();
                        }
                        reply(r);
                      });
                    });
              });
    return true;
  }

  if (cmd == "ui_verify") {
    const QString code = c["code"].toString();
    // The dialog is not waited for, so it must already be open, as it is once ui_register has
    // replied with verification true.
    QPointer<QDialog> dialog = windowTitled<QDialog>("Verify Email");
    QPointer<QWidget> registration = registrationWindow();
    QAbstractButton* verify = buttonIn(dialog, "Verify");
    if (verify == nullptr) {
      reply(failure("no Verify Email dialog"));
      return true;
    }
    fill(dialog, "verificationCode", code);
    click(verify);
    // Only a message box ends this wait. If the outcome of Verify is shown in any other way, the
    // command fails after 15 s.
    waitUntil([registration] { return messageBoxOver(registration) != nullptr; },
              [registration, reply](bool ok) {
                QMessageBox* box = messageBoxOver(registration);
                if (!ok || box == nullptr) return reply(failure("no notice after Verify"));
                QJsonObject r = boxInfo(box);
                // Reading the notice ends the registration window.
                click(box->button(QMessageBox::Ok));
                // Waits until the window is really destroyed. If that does not happen in time the
                // reply still has ok true, and only "registration_closed" is false.
                waitUntil([registration] { return registration == nullptr; },
                          [r, reply](bool closed) mutable {
                            r["ok"] = true;
                            r["registration_closed"] = closed;
                            reply(r);
                          });
              });
    return true;
  }

  if (cmd == "ui_add_contact") {
    const QString name = c["name"].toString();
    QAbstractButton* add = buttonIn(app_.Main.sidebar, "Add");
    if (add == nullptr) {
      reply(failure("no Add button in the sidebar"));
      return true;
    }
    // The click only starts the sequence; the dialog is looked for from the event loop, once this
    // handler has returned.
    click(add);
    auto dialog = [] { return windowTitled<QDialog>("Add Contact"); };
    waitUntil([dialog] { return dialog() != nullptr; },
              [this, dialog, name, reply](bool ok) {
                QDialog* d = dialog();
                if (!ok || d == nullptr) return reply(failure("no Add Contact dialog"));
                fill(d, "veltoName", name);
                QAbstractButton* send = buttonIn(d, "Send Request");
                if (send == nullptr) return reply(failure("no Send Request button"));
                click(send);
                // The notice is expected over the main window rather than over the Add Contact
                // dialog, so that is the parent it is matched against.
                QPointer<QWidget> main = app_.Main.window;
                waitUntil([main] { return messageBoxOver(main) != nullptr; },
                          [main, reply](bool ok) {
                            QMessageBox* box = messageBoxOver(main);
                            if (!ok || box == nullptr)
                              return reply(failure("no notice after Send Request"));
                            // Here ok means that a notice was shown and dismissed. Whether it
                            // reports success or a refusal has to be read from its text.
                            QJsonObject r = boxInfo(box);
                            r["ok"] = true;
                            click(box->button(QMessageBox::Ok));
                            reply(r);
                          });
              });
    return true;
  }

  if (cmd == "ui_answer_request") {
    const QString from = c["from"].toString();
    const bool accept = c["accept"].toBool();
    // The name is matched together with the word after it, so "bob" finds "bob wants ..." but not
    // "bobby wants ...". With several requests open, each can thus be answered on its own.
    auto box = [from]() -> QMessageBox* {
      for (QWidget* w : visibleWindows())
        if (auto* b = qobject_cast<QMessageBox*>(w))
          if (b->objectName() == QLatin1String("friendRequestDialog") &&
              b->text().startsWith(from + " wants"))
            return b;
      return nullptr;
    };
    // Waits for the dialog, so the command may be sent before the request has arrived.
    waitUntil([box] { return box() != nullptr; },
              [box, accept, reply](bool ok) {
                QMessageBox* b = box();
                if (!ok || b == nullptr) return reply(failure("no friend request dialog"));
                QJsonObject r = boxInfo(b);
                r["ok"] = true;
                click(b->button(accept ? QMessageBox::Yes : QMessageBox::No));
                reply(r);
              });
    return true;
  }

  if (cmd == "ui_sidebar") {
    // Without a sidebar ok is false and both lists are empty.
    reply(QJsonObject{{"ok", app_.Main.sidebar != nullptr},
                      {"contacts", rowsOf(sidebarList(app_, "contactList"))},
                      {"groups", rowsOf(sidebarList(app_, "groupList"))}});
    return true;
  }

  if (cmd == "ui_open_chat") {
    const QString name = c["name"].toString();
    // The row may still be on its way (a friend or a group the server just announced).
    auto find = [this, name]() -> std::pair<QListView*, int> {
      // The list must be visible as well as hold the row, because the row is opened with a mouse
      // click.
      for (const char* list : {"contactList", "groupList"}) {
        QListView* view = sidebarList(app_, list);
        const int row = rowNamed(view, name);
        if (row >= 0 && view->isVisible()) return {view, row};
      }
      return {nullptr, -1};
    };
    waitUntil(
        [find] { return find().first != nullptr; },
        [this, find, name, reply](bool ok) {
          auto [list, row] = find();
          if (!ok || list == nullptr) return reply(failure("no sidebar row for " + name));
          const QModelIndex index = list->model()->index(row, 0);
          // Copied out before the click, since a QModelIndex is not meant to be kept while the
          // model may change.
          const std::string key = index.data(ui::ContactListView::KeyRole).toString().toStdString();
          // Has to come before visualRect(), which gives the row's place in the viewport at the
          // current scroll position. A row further down would otherwise be clicked outside the
          // visible area.
          list->scrollTo(index);
          // An item view receives its mouse events on the viewport, so the click goes there and
          // not to the list itself.
          QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(index).center());
          waitUntil(
              [this, key] { return chatViewOf(app_, key) != nullptr; },
              [this, key, reply](bool ok) {
                QWidget* view = chatViewOf(app_, key);
                if (!ok || view == nullptr) return reply(failure("no chat view opened"));
                QLabel* title = view->findChild<QLabel*>("chatTitle");
                reply(QJsonObject{
                    {"ok", true}, {"key", q(key)}, {"title", title ? title->text() : QString()}});
              });
        });
    return true;
  }

  if (cmd == "ui_send") {
    // Nothing is waited for here: the conversation must already be on screen, for instance through
    // ui_open_chat.
    const std::string key = conversationKey(app_, c["name"].toString()).toStdString();
    QWidget* view = chatViewOf(app_, key);
    auto* entry = view ? view->findChild<QPlainTextEdit*>("chatEntry") : nullptr;
    auto* send = view ? view->findChild<QAbstractButton*>("sendButton") : nullptr;
    if (entry == nullptr || send == nullptr) {
      reply(failure("no open chat view for " + q(key)));
      return true;
    }
    entry->setFocus();
    // Inserts at the cursor and does not clear the entry first, so a draft already there is sent
    // along with the new text.
    entry->insertPlainText(c["text"].toString());
    click(send);
    // The text left in the entry after the click lets the caller see whether the send emptied it.
    // The reply does not wait for delivery.
    reply(QJsonObject{{"ok", true}, {"entry", entry->toPlainText()}});
    return true;
  }

  if (cmd == "ui_chat_bubbles") {
    const std::string key = conversationKey(app_, c["name"].toString()).toStdString();
    QWidget* view = chatViewOf(app_, key);
    if (view == nullptr) {
      reply(failure("no open chat view for " + q(key)));
      return true;
    }
    QLabel* title = view->findChild<QLabel*>("chatTitle");
    QLabel* typing = view->findChild<QLabel*>("typingLabel");
    // "typing" is empty unless the label is visible, so text left in a hidden label is not
    // reported.
    reply(QJsonObject{{"ok", true},
                      {"key", q(key)},
                      {"title", title ? title->text() : QString()},
                      {"typing", typing && typing->isVisible() ? typing->text() : QString()},
                      {"bubbles", bubblesOf(view)}});
    return true;
  }

  if (cmd == "ui_create_group") {
    const QString name = c["name"].toString();
    QStringList members;
    for (const auto& m : c["members"].toArray()) members << m.toString();
    QAbstractButton* group = buttonIn(app_.Main.sidebar, "Group");
    if (group == nullptr) {
      reply(failure("no Group button in the sidebar"));
      return true;
    }
    click(group);
    auto dialog = [] { return windowTitled<QDialog>("New Group Chat"); };
    waitUntil([dialog] { return dialog() != nullptr; },
              [=](bool ok) {
                QPointer<QDialog> d = dialog();
                if (!ok || d == nullptr) return reply(failure("no New Group Chat dialog"));
                fill(d, "groupName", name);
                QJsonArray candidates;
                for (QCheckBox* check : d->findChildren<QCheckBox*>("member")) {
                  // Qt shows "&&" in a check box text as a single "&", so a stored "A && B" has to
                  // become "A & B" before it can match a member name.
                  const QString label = check->text().replace("&&", "&");
                  candidates.append(label);
                  // A click toggles, so only boxes whose state differs from the wish are clicked.
                  // A requested name without a box selects nothing and raises no error; the caller
                  // can notice by comparing its list with "candidates".
                  if (members.contains(label) == check->isChecked()) continue;
                  // A check box takes clicks on its box and label only, not on the row's empty
                  // rest.
                  QStyleOptionButton option;
                  option.initFrom(check);
                  const QRect box =
                      check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check);
                  QTest::mouseClick(check, Qt::LeftButton, {}, box.center());
                }
                QAbstractButton* create = buttonIn(d, "Create");
                if (create == nullptr) return reply(failure("no Create button"));
                click(create);
                // The dialog may be deleted or just hidden when it is done, and both count. One
                // that stays open for 15 s gives ok false, along with the text of any message box
                // over the main window.
                waitUntil([d] { return d == nullptr || !d->isVisible(); },
                          [this, candidates, reply](bool closed) {
                            QJsonObject r{{"ok", closed}, {"candidates", candidates}};
                            if (QMessageBox* box = messageBoxOver(app_.Main.window)) {
                              QJsonObject info = boxInfo(box);
                              r["dialog_title"] = info["dialog_title"];
                              r["dialog_text"] = info["dialog_text"];
                            }
                            reply(r);
                          });
              });
    return true;
  }

  if (cmd == "ui_check_updates") {
    // The new endpoint is kept for later checks too, including the one that follows a sign-in.
    if (c.contains("endpoint")) updateEndpoint_ = c["endpoint"].toString().toStdString();
    // Help > Check for Updates in the main window's menu bar.
    auto* main = qobject_cast<QMainWindow*>(app_.Main.window.data());
    QAction* item = nullptr;
    if (main != nullptr && main->menuBar() != nullptr)
      for (QMenu* menu : main->menuBar()->findChildren<QMenu*>())
        for (QAction* a : menu->actions())
          if (plain(a->text()) == QLatin1String("Check for Updates")) item = a;
    if (item == nullptr) {
      reply(failure("no Check for Updates item"));
      return true;
    }
    // The reply says only that the item was triggered; the outcome of the check is not awaited.
    item->trigger();
    reply(QJsonObject{{"ok", true}, {"notifications_watched", spy_ != nullptr}});
    return true;
  }

  if (cmd == "ui_close_message_box") {
    // Takes the first visible message box, whatever window it belongs to.
    QMessageBox* box = messageBoxOver(nullptr);
    if (box == nullptr) {
      reply(failure("no message box"));
      return true;
    }
    QJsonObject r = boxInfo(box);
    r["ok"] = true;
    // Acts like the box's own close button, which Qt treats as its escape button if it has one, so
    // no particular answer is chosen here.
    box->close();
    reply(r);
    return true;
  }

  // Only names that begin with "ui_" get this far, so an unknown one is answered with an error
  // rather than passed on.
  reply(failure("unknown command " + cmd));
  return true;
}

}  // namespace velto::testpeer
