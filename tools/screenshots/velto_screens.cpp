// velto-screens: pictures of every window the client can show, for reviewing the look.
//
//   velto-screens --server ws://127.0.0.1:PORT/ws --outbox DIR --out DIR
//
// Runs the real application object on the real display. It registers sample accounts on the
// given server (reading their codes from the server's outbox), signs "alice" in, and then opens
// one window after another, writing <out>/<name>.png for each (and one picture per tab of a tab
// widget). A window whose hook nobody has installed yet is skipped with a line. To add a window,
// add one row to the table in shotTable().
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_metadata.hpp"
// Window modules that are not part of every tree yet.
#if __has_include("app/windows/main_window.hpp")
#include "app/windows/main_window.hpp"
#endif
#if __has_include("app/windows/chat_windows.hpp")
#include "app/windows/chat_windows.hpp"
#endif
#if __has_include("app/windows/settings_window.hpp")
#include "app/windows/settings_window.hpp"
#endif
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "app/window_contexts.hpp"
#include "app/windows/home_view.hpp"
#include "app/windows/login_windows.hpp"
#include "builtin_icon.hpp"
#include "core/sign_in.hpp"
#include "net/ws_connection.hpp"
#include "protocol/vuruz_message.hpp"
#include "store/clock.hpp"
#include "store/messages.hpp"
#include "ui/call_overlay/call_overlay.hpp"
#include "ui/dialpad/dialpad.hpp"
#include "ui/theme/velto_theme.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

struct Options {
  std::string server;
  fs::path outbox;
  fs::path out;
  int settleMs = 600;
};

struct Account {
  const char* user;
  const char* email;
  const char* mood;
};
constexpr Account kMe{"alice", "alice@example.test", "Coffee first, then code."};
constexpr Account kFriends[] = {
    {"bob", "bob@example.test", "Out hiking this weekend"},
    {"carol", "carol@example.test", "Deadline mode"},
};
constexpr const char* kPassword = "sample-pass-1";

void say(const std::string& line) {
  std::fprintf(stderr, "velto-screens: %s\n", line.c_str());
}

// ---- sample accounts ----

std::optional<std::string> codeFor(const fs::path& outbox, const std::string& email) {
  static const std::regex code(R"(verification code: ([0-9]{6}))");
  for (int tries = 0; tries < 500; ++tries) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(outbox, ec)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string mail = text.str();
      std::smatch m;
      if (mail.find("To: " + email + "\r\n") != std::string::npos &&
          std::regex_search(mail, m, code))
        return m[1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string registerAccount(app::VeltoApp& app, const Options& o, const Account& a) {
  auto outcome =
      app::RegisterAccount(app.session(), {a.user, a.email, a.mood, kPassword, std::nullopt});
  if (outcome.kind == app::RegistrationOutcome::kCreated) return {};
  if (outcome.kind != app::RegistrationOutcome::kPending) return outcome.text;
  auto code = codeFor(o.outbox, a.email);
  if (!code) return std::string("no code mailed to ") + a.email;
  app::SubmitVerificationCode(app.session(), a.user, *code);
  return {};
}

// A friend of the sample user, signed in on a bare connection of its own.
std::shared_ptr<net::WsConnection> signInBare(const Options& o, const Account& a,
                                              std::string& error) {
  auto dialled = net::WsConnection::Dial(o.server, std::chrono::seconds(3));
  if (!dialled.conn) {
    error = dialled.error;
    return nullptr;
  }
  protocol::VuruzMessage auth;
  auth.Type = "auth";
  auth.Sender = a.user;
  auth.Body = kPassword;
  dialled.conn->WriteText(protocol::EncodeFrame(auth));
  for (int i = 0; i < 20; ++i) {
    auto read = dialled.conn->ReadText(std::chrono::seconds(3));
    if (!read.ok()) break;
    auto decoded = protocol::DecodeJson(read.text);
    if (!decoded.message || decoded.message->Type != "auth_result") continue;
    if (decoded.message->Status == "ok") return dialled.conn;
    break;
  }
  error = std::string("sign-in of ") + a.user + " failed";
  return nullptr;
}

void sendBare(const std::shared_ptr<net::WsConnection>& conn, protocol::VuruzMessage m) {
  conn->WriteText(protocol::EncodeFrame(m));
}

// ---- pictures ----

QString slug(const QString& text) {
  return text.toLower()
      .replace(QRegularExpression("[^a-z0-9]+"), "-")
      .remove(QRegularExpression("^-|-$"));
}

class Camera {
 public:
  explicit Camera(fs::path out) : out_(std::move(out)) {}

  void save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QString path = QString::fromStdString((out_ / (name.toStdString() + ".png")).string());
    if (w->grab().save(path)) {
      say("wrote " + path.toStdString());
    } else {
      say("could not write " + path.toStdString());
    }
  }

  // The window as it is, then once per further tab of each of its tab widgets.
  void saveWithTabs(QWidget* w, const QString& name) {
    save(w, name);
    for (QTabWidget* tabs : w->findChildren<QTabWidget*>()) {
      if (!tabs->isVisible()) continue;
      const int shown = tabs->currentIndex();
      for (int i = 0; i < tabs->count(); ++i) {
        if (i == shown) continue;
        tabs->setCurrentIndex(i);
        save(w, name + "-tab-" + slug(tabs->tabText(i)));
      }
      tabs->setCurrentIndex(shown);
    }
  }

  // Each menu of the window's menu bar, opened below its title.
  void saveMenus(QWidget* w, const QString& name) {
    QMenuBar* bar = w->findChild<QMenuBar*>();
    if (bar == nullptr) {
      say("skipped " + name.toStdString() + "-menu: the window has no menu bar");
      return;
    }
    for (QAction* action : bar->actions()) {
      QMenu* menu = action->menu();
      if (menu == nullptr) continue;
      menu->popup(bar->mapToGlobal(bar->actionGeometry(action).bottomLeft()));
      settle();
      save(menu, name + "-menu-" + slug(action->text().remove('&')));
      menu->hide();
    }
  }

  static void settle(int ms = 300) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

 private:
  fs::path out_;
};

QSet<QWidget*> visibleWindows() {
  QSet<QWidget*> set;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<QMenu*>(w) == nullptr) set.insert(w);
  return set;
}

// A component on its own, in a plain window of the given size (or its own when empty).
QWidget* framed(QWidget* content, const QString& title, QSize size = {}) {
  auto* window = new QWidget(nullptr, Qt::Window);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  if (!size.isEmpty()) window->resize(size);
  window->show();
  return window;
}

// ---- the table ----

struct Context {
  app::VeltoApp& app;
  Options options;
  Camera camera;
  std::vector<std::shared_ptr<net::WsConnection>> friends;
};

// Opens what the picture shows; returns why it cannot (the step is skipped), or empty. The
// new top-level windows are pictured once things settle, then closed unless keep is set.
using Open = std::function<std::string(Context&)>;
// Steps that take their own pictures or only prepare the next ones.
using Run = std::function<void(Context&, std::function<void()> done)>;

struct Shot {
  QString name;
  Open open;
  bool keep = false;
  Run run;  // used instead of open when set
};

Open hook(std::function<void()> app::ShellHooks::*member) {
  return [member](Context& c) -> std::string {
    const auto& fn = c.app.Shell.*member;
    if (!fn) return "its hook is not installed";
    fn();
    return {};
  };
}

Open hookWith(std::function<void(const std::string&)> app::ShellHooks::*member, std::string arg) {
  return [member, arg](Context& c) -> std::string {
    const auto& fn = c.app.Shell.*member;
    if (!fn) return "its hook is not installed";
    fn(arg);
    return {};
  };
}

// Registers the sample accounts, makes bob and carol alice's friends, and signs alice in.
// Yesterday's part of the conversation with bob, and what became of alice's messages: one the
// Vuruz kept while bob was offline, and one that went nowhere, waiting for a retry.
void seedHistory(Context& c) {
  const std::string bob = kFriends[0].user, me = kMe.user;
  const std::int64_t now = store::NowSeconds();
  const std::int64_t yesterday = now - 24 * 3600 - 2 * 3600;
  store::InsertMessage(c.app.session().db(), bob, bob, "Are you coming to the concert on Friday?",
                       yesterday);
  store::InsertOwnMessage(c.app.session().db(), bob, me, "Maybe! Let me check my shifts",
                          store::SendingStatus::kSent, yesterday + 180);
  store::InsertOwnMessage(c.app.session().db(), bob, me, "I'm free (smile) Shall I get tickets?",
                          store::SendingStatus::kQueued, yesterday + 4 * 3600);
  store::InsertOwnMessage(c.app.session().db(), bob, me, "Yes, we are! See you at 8",
                          store::SendingStatus::kNotSent, now + 1);
}

void setUp(Context& c, std::function<void()> done) {
  auto previous = c.app.Shell.showFriendRequestDialog;
  // Requests that arrive at sign-in are accepted without a dialog.
  c.app.Shell.showFriendRequestDialog = [&c](const std::string& from) {
    c.app.session().contacts().answerFriendRequest(from, true);
  };
  c.app.runInBackground([&c, previous, done] {
    c.app.session().link().setServerAddress(c.options.server);
    for (const Account& a : {kMe, kFriends[0], kFriends[1]}) {
      std::string error = registerAccount(c.app, c.options, a);
      if (!error.empty()) say(std::string("registering ") + a.user + ": " + error);
    }
    for (const Account& a : kFriends) {
      std::string error;
      auto conn = signInBare(c.options, a, error);
      if (!conn) {
        say(error);
        continue;
      }
      protocol::VuruzMessage request;
      request.Type = "friend_request";
      request.Sender = a.user;
      request.Recipient = kMe.user;
      sendBare(conn, request);
      c.friends.push_back(conn);
    }
    std::string error = app::SignInManually(c.app.session(), kMe.user, kPassword);
    if (!error.empty()) say("sign-in of alice: " + error);
    // The requests wait in PendingInbound (no main window yet to ask): accept them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    c.app.postToUi([&c] {
      std::vector<std::string> pending = c.app.session().contacts().pendingInbound();
      for (const std::string& from : pending)
        c.app.session().contacts().answerFriendRequest(from, true);
      c.app.session().contacts().loadFriends();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Now that they are friends: one presence each and a message waiting from bob.
    if (c.friends.size() == 2) {
      protocol::VuruzMessage away;
      away.Type = "status_update";
      away.Sender = kFriends[1].user;
      away.Body = "Away";
      sendBare(c.friends[1], away);
      protocol::VuruzMessage hello;
      hello.Type = "msg";
      hello.Sender = kFriends[0].user;
      hello.Recipient = kMe.user;
      hello.Body = "Hi Alice! Are we still on for Friday? (smile)";
      sendBare(c.friends[0], hello);
      hello.Body = "I found the tickets (laugh) (cool)";
      sendBare(c.friends[0], hello);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    seedHistory(c);
    c.app.postToUi([&c, previous, done] {
      c.app.Shell.showFriendRequestDialog = previous;
      done();
    });
  });
}

std::vector<Shot> shotTable() {
  std::vector<Shot> t;
  t.push_back({"sign-in", [](Context& c) {
                 app::ShowLoginWindow(app::MakeLoginWindowContext(c.app), [] {});
                 return std::string();
               }});
  t.push_back({"registration", [](Context& c) {
                 app::showRegistrationWindow(app::MakeLoginWindowContext(c.app), c.options.server);
                 return std::string();
               }});
  t.push_back({"email-verification", [](Context& c) {
                 app::showRegistrationWindow(app::MakeLoginWindowContext(c.app), c.options.server);
                 // The newest window is the one just opened.
                 QWidget* reg = nullptr;
                 for (QWidget* w : QApplication::topLevelWidgets())
                   if (w->isVisible() && w->windowTitle().contains("Create Account")) reg = w;
                 if (reg == nullptr) return std::string("no registration window to stand on");
                 app::showEmailVerificationDialog(app::MakeLoginWindowContext(c.app), kMe.user,
                                                  reg);
                 return std::string();
               }});
  t.push_back({"sign-up-and-sign-in", {}, false, setUp});
  t.push_back({"main-window", hook(&app::ShellHooks::showMainWindow), true});
  t.push_back({"main-window-menus", {}, false, [](Context& c, std::function<void()> done) {
                 if (c.app.Main.window == nullptr) {
                   say("skipped main-window-menus: there is no main window");
                 } else {
                   c.camera.saveMenus(c.app.Main.window, "main-window");
                 }
                 done();
               }});
  t.push_back({"home-view", {}, false, [](Context& c, std::function<void()> done) {
                 // The main window's own view when it has one; else one on its own.
                 if (c.app.Main.homeView != nullptr && c.app.Main.homeView->isVisible()) {
                   c.camera.save(c.app.Main.homeView, "home-view");
                   done();
                   return;
                 }
                 if (!c.app.Shell.buildHomeView) {
                   say("skipped home-view: its hook is not installed");
                   done();
                   return;
                 }
                 QPointer<QWidget> w = framed(c.app.Shell.buildHomeView(), "Home", {1000, 620});
                 Camera::settle();
                 c.camera.save(w, "home-view");
                 c.app.updateStatus("Do Not Disturb");
                 Camera::settle();
                 c.camera.save(w, "home-view-do-not-disturb");
                 c.app.updateStatus("Online");
                 if (w) w->close();
                 done();
               }});
  t.push_back({"chat-in-main-window", [](Context& c) -> std::string {
                 if (!c.app.Shell.openChat) return "its hook is not installed";
                 if (c.app.Main.window == nullptr) return "there is no main window";
                 c.app.Shell.openChat(kFriends[0].user);
                 Camera::settle();
                 c.camera.save(c.app.Main.window, "chat-in-main-window");
                 return std::string();
               }});
  t.push_back({"chat-window", hookWith(&app::ShellHooks::openChatWindow, kFriends[0].user)});
  t.push_back({"add-contact", hook(&app::ShellHooks::showAddContactDialog)});
  t.push_back({"new-group", hook(&app::ShellHooks::showGroupDialog)});
  t.push_back({"settings", hook(&app::ShellHooks::showSettingsWindow)});
  t.push_back({"profile", hook(&app::ShellHooks::showProfileWindow)});
  t.push_back({"about", hook(&app::ShellHooks::showAboutDialog)});
  t.push_back({"credit", hook(&app::ShellHooks::showCreditDialog)});
  t.push_back({"friend-request", hookWith(&app::ShellHooks::showFriendRequestDialog, "dave")});
  t.push_back({"echo-test", hook(&app::ShellHooks::startEchoTest)});
  t.push_back({"dialpad", [](Context&) {
                 framed(ui::NewVeltoDialpad({}), "Dial", {300, 400});
                 return std::string();
               }});
  t.push_back({"call-overlay-incoming", [](Context&) {
                 ui::CallOverlay overlay;
                 overlay.PeerName = kFriends[0].user;
                 overlay.IsIncoming = true;
                 framed(overlay.Render(), "Incoming Call", {360, 420});
                 return std::string();
               }});
  t.push_back({"call-overlay-outgoing", [](Context&) {
                 ui::CallOverlay overlay;
                 overlay.PeerName = kFriends[0].user;
                 framed(overlay.Render(), "Call", {360, 420});
                 return std::string();
               }});
  t.push_back({"tray-menu", {}, false, [](Context& c, std::function<void()> done) {
                 QMenu* tray = nullptr;
                 for (QWidget* w : QApplication::topLevelWidgets())
                   if (auto* m = qobject_cast<QMenu*>(w); m && m->title() == "Velto") tray = m;
                 if (tray == nullptr) {
                   say("skipped tray-menu: no tray menu (no system tray?)");
                 } else {
                   tray->popup(QPoint(200, 200));
                   Camera::settle();
                   c.camera.save(tray, "tray-menu");
                   tray->hide();
                 }
                 done();
               }});
  t.push_back({"call", hookWith(&app::ShellHooks::startCall, kFriends[0].user)});
  return t;
}

// Runs the table one row at a time. A row's pictures are taken from a timer, so a hook that
// opens a modal dialog (and so does not return) is pictured and closed all the same.
class Runner {
 public:
  Runner(Context& c, std::vector<Shot> shots) : c_(c), shots_(std::move(shots)) {}

  void next() {
    if (index_ >= shots_.size()) {
      QCoreApplication::quit();
      return;
    }
    const Shot& shot = shots_[index_++];
    if (shot.run) {
      shot.run(c_, [this] { QTimer::singleShot(0, [this] { next(); }); });
      return;
    }
    const QSet<QWidget*> before = visibleWindows();
    auto finished = std::make_shared<bool>(false);
    QTimer::singleShot(
        c_.options.settleMs, [this, before, finished, name = shot.name, keep = shot.keep] {
          if (*finished) return;
          *finished = true;
          // Closing one window may delete another (a dialog on top of it): picture all first.
          QList<QPointer<QWidget>> opened;
          for (QWidget* w : visibleWindows())
            if (!before.contains(w)) opened.append(w);
          int n = 0;
          for (const QPointer<QWidget>& w : opened) {
            if (w == nullptr) continue;
            c_.camera.saveWithTabs(w, n == 0 ? name : name + "-" + QString::number(n + 1));
            ++n;
          }
          if (!keep)
            for (const QPointer<QWidget>& w : opened)
              if (w != nullptr) w->close();
          if (n == 0) say("nothing opened for " + name.toStdString());
          QTimer::singleShot(0, [this] { next(); });
        });
    const std::string skipped = shot.open(c_);
    if (!skipped.empty() && !*finished) {
      *finished = true;
      say("skipped " + shot.name.toStdString() + ": " + skipped);
      QTimer::singleShot(0, [this] { next(); });
    }
  }

 private:
  Context& c_;
  std::vector<Shot> shots_;
  std::size_t index_ = 0;
};

// Every window module's installer; the home view goes last so that it wraps the sidebar
// refresh the main window installs.
void installWindowModules(app::VeltoApp& a) {
#if __has_include("app/windows/main_window.hpp")
  app::InstallMainWindow(a);
#endif
#if __has_include("app/windows/chat_windows.hpp")
  app::InstallChatWindows(a);
#endif
#if __has_include("app/windows/settings_window.hpp")
  app::InstallProfileAndSettings(a);
#endif
  app::InstallHomeView(a);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--server")
      o.server = value;
    else if (key == "--outbox")
      o.outbox = value;
    else if (key == "--out")
      o.out = value;
    else if (key == "--settle-ms")
      o.settleMs = std::atoi(value.c_str());
    else
      return false;
  }
  return !o.server.empty() && !o.outbox.empty() && !o.out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: velto-screens --server ws://HOST:PORT/ws --outbox DIR --out DIR "
                 "[--settle-ms N]\n");
    return 2;
  }
  fs::create_directories(options.out);
  app::RegisterAppMetadata();
  auto velto = app::NewVeltoApp();
  if (!velto) return EXIT_FAILURE;
  if (velto->App->windowIcon().isNull())
    velto->App->setWindowIcon(QIcon(assets::BuiltinIconPath()));
  ui::InstallVeltoTheme(*velto->App);
  // Windows close one after another here; the last one closing is not the end.
  velto->App->setQuitOnLastWindowClosed(false);
  app::ApplyStoredSettings(*velto);
  app::VeltoApp* self = velto.get();
  velto->Shell.openSignIn = [self] {
    app::ShowLoginWindow(app::MakeLoginWindowContext(*self), [] {});
  };
  installWindowModules(*velto);

  Context context{*velto, options, Camera(options.out), {}};
  Runner runner(context, shotTable());
  QTimer::singleShot(0, [&runner] { runner.next(); });
  velto->App->exec();
  for (auto& conn : context.friends) conn->Close();
  std::fflush(stderr);
  // Detached tasks may still hold the application object; leave without destructors.
  std::_Exit(0);
}
