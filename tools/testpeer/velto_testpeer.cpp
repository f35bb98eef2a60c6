// velto-testpeer: the real application object under the offscreen platform, driven by one JSON
// command per line on stdin and answering one JSON object per line on stdout. End-to-end tests
// run several of these against a real vuruz. Each runs with its own HOME.
//
// Commands ({"cmd": ..., "id": n, ...}; every answer echoes "id"):
//   signin {user, password, server}        manual sign-in (remembers user, server, password)
//   register {user, password, email, server}
//   verify {user, code}
//   send {to, text}       typing {to}      search {text}       status {presence}
//   send_chat {to, text}  as the chat view sends: kept as the user's own ("sent"), then sent
//   friend_request {to}   answer {from, accept}
//   create_group {name, members[]}         send_group {convo, text}
//   open_chat {name}      close_chat {name}  chat {name}
//   state                 everything the registries and the store hold, for assertions
//   quit
//
// Windows mode (window_driver.hpp): install_windows installs the window modules as the client's
// entry point does; the ui_* commands then drive the real windows:
//   ui_signin {user, password, server}     ui_register {user, email, password, mood, server}
//   ui_verify {code}      ui_add_contact {name}      ui_answer_request {from, accept}
//   ui_sidebar            ui_open_chat {name}        ui_send {name, text}
//   ui_chat_bubbles {name}                 ui_create_group {name, members[]}
//   ui_check_updates {endpoint}            ui_close_message_box
// state then also lists the visible windows and message boxes and the desktop notifications.
// With VELTO_TEST_MESH=1 the peer mesh is installed as the client's entry point does
// (VELTO_MESH_BOOTSTRAP then names the local DHT); state then has "mesh_peer_id".
// Calls mode (call_driver.hpp): install_calls, then ui_call, ui_answer_call, ui_video and the
// others. Files mode (file_driver.hpp): install_files after install_calls, then send_file,
// send_raw.
#include <unistd.h>
#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/chat_registries.hpp"
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "call_driver.hpp"
#include "common/log.hpp"
#include "core/peer_mesh.hpp"
#include "core/sign_in.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "file_driver.hpp"
#include "store/conversations.hpp"
#include "store/database.hpp"
#include "store/key_pins.hpp"
#include "store/messages.hpp"
#include "window_driver.hpp"

using namespace velto;

namespace {

std::mutex outMu;
void answer(QJsonObject reply) {
  std::string line = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString();
  std::lock_guard<std::mutex> lock(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}
std::string s(const QJsonValue& v) {
  return v.toString().toStdString();
}

// A chat view stand-in that records what the dispatcher showed.
class RecordingChatLog : public app::ChatLog {
 public:
  void addBubble(const QString& author, const QString& text, bool mine) override {
    bubbles.append(QJsonObject{{"author", author}, {"text", text}, {"mine", mine}});
  }
  void refresh() override { ++refreshes; }
  QJsonArray bubbles;
  int refreshes = 0;
};

class RecordingTypingLabel : public app::TypingLabel {
 public:
  void setText(const QString& t) override { text = t; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  QString text;
  bool visible = false;
};

struct OpenChat {
  RecordingChatLog log;
  RecordingTypingLabel typing;
};

class Driver {
 public:
  explicit Driver(app::VeltoApp& a) : app_(a), windows_(a), calls_(a), files_(a, calls_) {
    app_.Shell.showFriendRequestDialog = [this](const std::string& name) {
      dialogs_.append(q(name));
    };
    app_.session().setRawFrameTap([this](const std::string& frame) {
      std::lock_guard<std::mutex> lock(rawMu_);
      raw_.append(q(frame));
    });
  }

  void handle(const QJsonObject& c) {
    const QString cmd = c["cmd"].toString();
    const QJsonValue id = c["id"];
    auto reply = [id](QJsonObject r) {
      r["id"] = id;
      answer(r);
    };
    const bool hadWindows = windows_.installed();
    if (calls_.handle(cmd, c, reply)) {
    } else if (files_.handle(cmd, c, reply)) {
    } else if (windows_.handle(cmd, c, reply)) {
      // Recorded as before; the real dialog opens as well.
      if (!hadWindows && windows_.installed()) {
        auto real = app_.Shell.showFriendRequestDialog;
        app_.Shell.showFriendRequestDialog = [this, real](const std::string& name) {
          dialogs_.append(q(name));
          if (real) real(name);
        };
      }
    } else if (cmd == "signin") {
      std::string user = s(c["user"]), password = s(c["password"]), server = s(c["server"]);
      app_.session().link().setServerAddress(server);
      // Sign-in blocks on the network; answer from the application's executor.
      app_.runInBackground([this, user, password, reply] {
        std::string error = app::SignInManually(app_.session(), user, password);
        if (error.empty()) app_.postToUi([this] { app_.session().contacts().loadFriends(); });
        reply(QJsonObject{{"ok", error.empty()}, {"error", q(error)}});
      });
    } else if (cmd == "register") {
      std::string server = s(c["server"]);
      app::RegistrationForm form{s(c["user"]), s(c["email"]), s(c["mood"]), s(c["password"]),
                                 std::nullopt};
      app_.runInBackground([this, form, server, reply] {
        app_.session().link().setServerAddress(server);
        auto outcome = app::RegisterAccount(app_.session(), form);
        reply(QJsonObject{{"kind", int(outcome.kind)},
                          {"pending", outcome.kind == app::RegistrationOutcome::kPending},
                          {"text", q(outcome.text)}});
      });
    } else if (cmd == "verify") {
      std::string user = s(c["user"]), code = s(c["code"]);
      app_.runInBackground([this, user, code, reply] {
        app::SubmitVerificationCode(app_.session(), user, code);
        reply(QJsonObject{{"ok", true}});
      });
    } else if (cmd == "send" || cmd == "typing") {
      protocol::VuruzMessage m;
      m.Type = cmd == "send" ? "msg" : "typing";
      m.Sender = app_.username();
      m.Recipient = s(c["to"]);
      m.Body = s(c["text"]);
      app_.SendMessage(std::move(m));
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "send_chat") {
      // The chat window's path: the row with its id, then the envelope.
      app_.session().messages().Send(s(c["to"]), s(c["text"]));
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "search") {
      app_.handleSearch(s(c["text"]));
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "status") {
      app_.updateStatus(s(c["presence"]));
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "friend_request") {
      reply(QJsonObject{{"ok", app_.session().contacts().sendFriendRequest(s(c["to"]))}});
    } else if (cmd == "answer") {
      app_.session().contacts().answerFriendRequest(s(c["from"]), c["accept"].toBool());
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "create_group") {
      protocol::VuruzMessage m;
      m.Type = "convo_create";
      m.Sender = app_.username();
      m.ConvoID = "convo_" +
                  std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) +
                  "_" + m.Sender;
      m.ConvoName = s(c["name"]);
      for (const auto& member : c["members"].toArray()) m.Members.push_back(s(member));
      std::string convo = m.ConvoID;
      app_.SendMessage(std::move(m));
      reply(QJsonObject{{"ok", true}, {"convo", q(convo)}});
    } else if (cmd == "send_group") {
      protocol::VuruzMessage m;
      m.Type = "msg";
      m.Sender = app_.username();
      m.Recipient = s(c["convo"]);
      m.Body = s(c["text"]);
      app_.SendMessage(std::move(m));
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "open_chat") {
      std::string name = s(c["name"]);
      auto& chat = chats_[name];
      if (!chat) chat = std::make_unique<OpenChat>();
      app_.Conversations->close(name, &chat->log);
      app_.Conversations->open(name, &chat->log, &chat->typing);
      app_.Conversations->clearUnread(name);
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "close_chat") {
      std::string name = s(c["name"]);
      auto chat = chats_.find(name);
      if (chat != chats_.end()) app_.Conversations->close(name, &chat->second->log);
      reply(QJsonObject{{"ok", true}});
    } else if (cmd == "state") {
      reply(state(s(c["chat"])));
    } else if (cmd == "quit") {
      reply(QJsonObject{{"ok", true}});
      QCoreApplication::quit();
    } else {
      reply(QJsonObject{{"error", "unknown command " + cmd}});
    }
  }

 private:
  QJsonObject state(const std::string& chat) {
    QJsonObject st;
    st["username"] = q(app_.username());
    st["server"] = q(app_.serverAddress());
    st["connected"] = app_.session().link().signedIn();
    if (std::string id = app_.session().meshPeerId(); !id.empty()) st["mesh_peer_id"] = q(id);
    QJsonArray friends;
    for (const auto& f : app_.session().contacts().friends())
      friends.append(QJsonObject{{"name", q(f.Username)},
                                 {"status", q(f.Status)},
                                 {"mood", q(f.Mood)},
                                 {"display", q(f.DisplayName)},
                                 {"fingerprint", q(peerFingerprint(f.Username))}});
    st["friends"] = friends;
    QJsonArray pending;
    for (const auto& p : app_.session().contacts().pendingInbound()) pending.append(q(p));
    st["pending"] = pending;
    st["dialogs"] = dialogs_;
    QJsonArray discovered;
    for (const auto& d : app_.session().contacts().discovered()) discovered.append(q(d));
    st["discovered"] = discovered;
    QJsonObject unread;
    for (const auto& [name, n] : app_.Conversations->unreadCounts()) unread[q(name)] = n;
    st["unread"] = unread;
    if (auto keys = app_.ownKeys()) st["fingerprint"] = q(e2ee::Fingerprint(keys->Public));
    if (!chat.empty()) {
      st["peer_fingerprint"] = q(peerFingerprint(chat));
      st["pin"] = q(store::QueryPinFingerprint(app_.session().db(), chat));
      QJsonArray history;
      for (const auto& h : store::QueryHistory(app_.session().db(), chat))
        history.append(QJsonObject{{"author", q(h.author)}, {"text", q(h.body)}});
      st["history"] = history;
      // What became of each message the user sent here: text -> sending status.
      QJsonObject sending;
      for (const auto& row : store::QueryHistoryPage(app_.session().db(), chat, 0, 200))
        if (row.status != store::SendingStatus::kNone) sending[q(row.body)] = int(row.status);
      st["sending"] = sending;
      st["group_name"] = q(store::QueryGroupName(app_.session().db(), chat));
      auto it = chats_.find(chat);
      if (it != chats_.end()) {
        st["bubbles"] = it->second->log.bubbles;
        st["typing_text"] = it->second->typing.text;
        st["typing_visible"] = it->second->typing.visible;
      }
    }
    {
      std::lock_guard<std::mutex> lock(rawMu_);
      st["raw"] = raw_;
    }
    windows_.describe(st);
    calls_.describe(st);
    files_.describe(st);
    return st;
  }

  std::string peerFingerprint(const std::string& peer) {
    auto key = app_.peerKey(peer);
    return key ? e2ee::Fingerprint(*key) : "";
  }

  app::VeltoApp& app_;
  testpeer::WindowDriver windows_;
  testpeer::CallDriver calls_;
  testpeer::FileDriver files_;
  std::map<std::string, std::unique_ptr<OpenChat>> chats_;
  QJsonArray dialogs_;
  std::mutex rawMu_;
  QJsonArray raw_;
};

std::chrono::milliseconds envMs(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::chrono::milliseconds(std::atoll(v)) : fallback;
}

}  // namespace

int main() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  app::AppOptions options;
  options.withTray = false;
  // Tests shorten the product's waits through the environment.
  options.reconnectDelay = [](int) {
    return envMs("VELTO_TEST_RECONNECT_MS", std::chrono::seconds(2));
  };
  options.watchPeriod = envMs("VELTO_TEST_WATCH_MS", options.watchPeriod);
  options.staleAfter = envMs("VELTO_TEST_STALE_MS", options.staleAfter);
  options.typingIndicatorTime = envMs("VELTO_TEST_TYPING_MS", options.typingIndicatorTime);
  if (const char* ca = std::getenv("VELTO_TEST_CA")) options.extraCaFile = ca;

  auto velto = app::NewVeltoApp(options);
  if (!velto) return EXIT_FAILURE;
  // The mesh only where a test asks for it: elsewhere it would look for the public DHT.
  if (const char* mesh = std::getenv("VELTO_TEST_MESH"); mesh != nullptr && *mesh == '1')
    app::InstallPeerMesh(velto->session());
  Driver driver(*velto);

  std::string pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[65536];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      QJsonParseError error;
      QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      if (!doc.isObject()) {
        answer(QJsonObject{{"error", "not a JSON object: " + error.errorString()}});
        continue;
      }
      driver.handle(doc.object());
    }
  });
  answer(QJsonObject{{"ready", true}});
  velto->App->exec();
  // Leave without running destructors of detached tasks' targets.
  std::fflush(stdout);
  std::_Exit(0);
}
