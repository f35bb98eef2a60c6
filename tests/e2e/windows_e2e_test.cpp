// The real client's windows (velto-testpeer in windows mode) against a real vuruz: the tests
// fill in fields and press buttons, and read back what the windows show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "poll.hpp"
#include "testpeer_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;
// Each test gets a fresh fixture that owns a local HTTP version endpoint and a map of client
// processes keyed by name. A test takes a client from peer(), sends it ui_* commands through ui()
// and compares fields of the JSON answers; what shows up later is polled for with waitUi() or
// Await(). The chat and group tests first run signUp() for each client and then makeFriends(),
// since their later steps build on those sessions and friendships. The endpoint answers on its own
// thread and shares the served version and a count of answers with the test, so the update test
// can order its steps by them.
constexpr auto kWindowPatience = 40s;  // a ui_* command waits up to 30 s for its outcome

// A version endpoint on 127.0.0.1: every GET is answered with {"version": ..., "url": ...}.
class VersionEndpoint {
 public:
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. On any
  // failure port_ stays 0 and no thread starts, which Listening() reports and SetUp asserts on.
  VersionEndpoint() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before fd_ is closed, so serve() never polls a closed or reused
  // descriptor. After a failed constructor there is no thread to join.
  ~VersionEndpoint() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/version"; }
  bool Listening() const { return port_ != 0; }
  void Serve(const std::string& version) {
    std::lock_guard<std::mutex> lock(mu_);
    version_ = version;
  }
  int Answered() const { return answered_; }
  // Waits until more than `seen` requests were answered.
  bool WaitAnsweredBeyond(int seen, std::chrono::milliseconds timeout = 30s) const {
    // Take `seen` from Answered() before causing the request. With seen = 1 this returns once the
    // count is 2; a count read after the request may already include it, and the wait would then
    // run out.
    return PollUntil([&] { return answered_ > seen; }, timeout, 20ms);
  }

 private:
  // Handles one connection at a time; others wait in the listen backlog. The request is read but
  // not parsed, so the method and path make no difference to the answer.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit is what lets the loop notice stop_ when nobody connects.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the HTTP headers, which may arrive in several pieces.
      // Silence for 5 s or a closed connection ends the reading, and the response is sent all the
      // same.
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd r{c, POLLIN, 0};
        if (poll(&r, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::string body;
      {
        // The lock covers only the building of the body, so Serve() never waits on network
        // traffic. version_ goes into the JSON unescaped and must hold no quotes or backslashes.
        std::lock_guard<std::mutex> lock(mu_);
        body = "{\"version\":\"" + version_ + "\",\"url\":\"http://127.0.0.1/download\"}";
      }
      std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(c, response.data(), response.size());
      close(c);
      // Counted last, after the body was built from version_. Once a waiter sees the new count, a
      // later Serve() can no longer change that answer.
      ++answered_;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  // Guards version_, which the test thread writes and the serving thread reads.
  std::mutex mu_;
  std::string version_ = "1.0.0-Velto (Forensic)";
  std::thread thread_;
};

// Returns the first row with this label as a pointer into `rows`, so it is valid only as long as
// that JSON lives unchanged. A missing list, which reads as null, gives nullptr just as an absent
// label does.
const Json* rowNamed(const Json& rows, const std::string& label) {
  if (!rows.is_array()) return nullptr;
  for (const auto& r : rows)
    if (r.value("label", "") == label) return &r;
  return nullptr;
}

// Author, text and side must all match exactly in one bubble. An answer without "bubbles", such as
// a time-out error, counts as no match, so polling goes on.
bool hasBubble(const Json& answer, const std::string& author, const std::string& text, bool mine) {
  for (const auto& b : answer.value("bubbles", Json::array()))
    if (b["author"] == author && b["text"] == text && b["mine"] == mine) return true;
  return false;
}

// Declares updates_ before peers_, so the endpoint is built before any client needs its URL and is
// destroyed after them.
class WindowsEndToEnd : public VuruzTest {
 protected:
  void SetUp() override {
    VuruzTest::SetUp();
    ASSERT_TRUE(updates_.Listening());
  }
  void TearDown() override {
    // The clients go first: their homes lie in the server's directory and they are connected to
    // the server that the base class tears down.
    peers_.clear();
    VuruzTest::TearDown();
  }

  std::string url() { return "ws://127.0.0.1:" + std::to_string(server().Port()) + "/ws"; }

  // Starts the client on the first request for a name and returns the same process afterwards. The
  // map holds pointers, so references handed out earlier stay valid when more peers are added. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  TestPeer& peer(const std::string& name) {
    auto& p = peers_[name];
    if (!p) {
      p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name),
                                     std::map<std::string, std::string>{
                                         {"VELTO_TEST_RECONNECT_MS", "300"},
                                         {"VELTO_TEST_UPDATE_URL", updates_.Url()},
                                     });
      EXPECT_EQ(p->Start(), "");
      Json installed = p->Call({{"cmd", "install_windows"}});
      EXPECT_TRUE(installed.value("ok", false)) << installed.dump();
    }
    return *p;
  }

  // Call's default of 20 s would give up before a command that may take 30 s; 40 s leaves room for
  // the command's own outcome to arrive.
  Json ui(TestPeer& p, Json command) { return p.Call(std::move(command), kWindowPatience); }

  // Polls a ui_* command until pred holds on its answer; returns the last answer.
  Json waitUi(TestPeer& p, const Json& command, const std::function<bool(const Json&)>& pred,
              std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asks at least once, and returns the last answer even if pred never held, so callers check
    // the result again. The command may be sent many times and must bear repeating. The deadline
    // is looked at only between calls, so a slow call can run past it.
    Json answer = ui(p, command);
    while (!pred(answer) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      answer = ui(p, command);
    }
    return answer;
  }

  // The password is a parameter so that tests can also try an empty or a wrong one; the user is
  // always the peer's own name.
  Json signInWindow(TestPeer& p, const std::string& password) {
    return ui(
        p, {{"cmd", "ui_signin"}, {"user", p.Name()}, {"password", password}, {"server", url()}});
  }

  // "Create Account" from the sign-in window, the code from the outbox, "Verify", "Sign In".
  void signUp(TestPeer& p) {
    // This helper returns void because the ASSERT macros return from the function they stand in.
    const std::string name = p.Name();
    Json reg = ui(p, {{"cmd", "ui_register"},
                      {"user", name},
                      {"email", EmailOf(name)},
                      {"password", PasswordOf(name)},
                      {"server", url()}});
    ASSERT_TRUE(reg.value("verification", false)) << reg.dump() << p.Log();
    auto code = server().CodeFor(EmailOf(name));
    ASSERT_TRUE(code);
    Json verified = ui(p, {{"cmd", "ui_verify"}, {"code", *code}});
    ASSERT_TRUE(verified.value("ok", false)) << verified.dump();
    EXPECT_EQ(verified["dialog_title"], "Velto");
    EXPECT_EQ(verified["dialog_text"], "Activation code submitted. You can now try logging in.");
    EXPECT_TRUE(verified.value("registration_closed", false));

    Json in = signInWindow(p, PasswordOf(name));
    ASSERT_TRUE(in.value("ok", false)) << in.dump() << p.Log();
    EXPECT_EQ(in["main_window"], "Velto™ - " + name);
    // The sign-in answer alone does not show that the client has its key fingerprint, so its state
    // is polled until one appears.
    ASSERT_TRUE(p.Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }

  // "Add" in a's sidebar, "Yes" in b's friend request dialog.
  void makeFriends(TestPeer& a, TestPeer& b) {
    // Sending the request and answering it happen in different processes, so each side's dialog is
    // checked in its own answer.
    Json sent = ui(a, {{"cmd", "ui_add_contact"}, {"name", b.Name()}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    EXPECT_EQ(sent["dialog_text"], "Friend request sent to " + b.Name());
    Json answered = ui(b, {{"cmd", "ui_answer_request"}, {"from", a.Name()}, {"accept", true}});
    ASSERT_TRUE(answered.value("ok", false)) << answered.dump();
    EXPECT_EQ(answered["dialog_title"], "Friend Request");
    // Friends once both sidebars list each other and both keys are pinned.
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      Json side = waitUi(*self, {{"cmd", "ui_sidebar"}}, [&](const Json& r) {
        return rowNamed(r["contacts"], other->Name()) != nullptr;
      });
      // waitUi also returns when time runs out, so the row is looked up again here.
      ASSERT_NE(rowNamed(side["contacts"], other->Name()), nullptr) << side.dump();
      // The friend's name is passed as the chat, so the state polled is the one for that
      // conversation.
      ASSERT_TRUE(self->Await(
          [](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, other->Name()));
    }
  }

  VersionEndpoint updates_;
  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
};

TEST_F(WindowsEndToEnd, SignUpAndSignInThroughTheWindows) {
  TestPeer& alice = peer("alice");
  signUp(alice);
  Json s = alice.State();
  EXPECT_EQ(s["username"], "alice");
  EXPECT_TRUE(s["connected"].get<bool>());
  EXPECT_EQ(s["main_window"], "Velto™ - alice");
  for (const auto& title : s["windows"])
    EXPECT_NE(title, "Velto™ - Sign In") << "the sign-in window stays open after signing in";
  Json side = ui(alice, {{"cmd", "ui_sidebar"}});
  // Must be fatal, because the next check indexes the first contact.
  ASSERT_FALSE(side["contacts"].empty()) << side.dump();
  EXPECT_EQ(side["contacts"][0]["label"], "Echo / Sound Test Service");
  EXPECT_TRUE(alice.WaitForLog("Authenticated with Vuruz"));
  // Searched only after the authentication line has been logged, so the log already covers the
  // sign-in that used the password.
  EXPECT_EQ(alice.Log().find(PasswordOf("alice")), std::string::npos);
}

TEST_F(WindowsEndToEnd, TheSignInWindowShowsWhatWentWrongAndCanBeUsedAgain) {
  CreateAccount("alice");
  TestPeer& alice = peer("alice");

  Json r = signInWindow(alice, "");
  // The default is true on purpose: an answer without "ok", such as a time-out, fails the check
  // instead of passing for a refused sign-in.
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_EQ(r["status"], "Please enter username and password");

  r = signInWindow(alice, "not-the-password");
  EXPECT_FALSE(r.value("ok", true)) << r.dump();
  EXPECT_EQ(r["status"], "Error: invalid username or password");
  EXPECT_EQ(alice.State()["main_window"], "");

  // The same window, now with the right password.
  r = signInWindow(alice, PasswordOf("alice"));
  EXPECT_TRUE(r.value("ok", false)) << r.dump() << alice.Log();
  EXPECT_EQ(r["main_window"], "Velto™ - alice");
}

TEST_F(WindowsEndToEnd, TwoPeersChatThroughTheirChatViews) {
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");
  signUp(alice);
  signUp(bob);
  makeFriends(alice, bob);

  // A message before bob opens the conversation waits as unread in his sidebar.
  Json opened = ui(alice, {{"cmd", "ui_open_chat"}, {"name", "bob"}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  EXPECT_EQ(opened["title"], "bob");
  // The markup and the ampersand must come through as typed; hasBubble compares the literal text
  // on both sides.
  Json sent = ui(alice, {{"cmd", "ui_send"}, {"name", "bob"}, {"text", "hello <b>bob</b> & co"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  EXPECT_EQ(sent["entry"], "") << "the composer keeps the sent text";
  // The row is written off the UI thread; its bubble follows a moment later.
  Json mine = waitUi(alice, {{"cmd", "ui_chat_bubbles"}, {"name", "bob"}}, [](const Json& r) {
    return hasBubble(r, "alice", "hello <b>bob</b> & co", true);
  });
  EXPECT_TRUE(hasBubble(mine, "alice", "hello <b>bob</b> & co", true)) << mine.dump();

  Json side = waitUi(bob, {{"cmd", "ui_sidebar"}}, [](const Json& r) {
    const Json* row = rowNamed(r["contacts"], "alice");
    return row != nullptr && (*row)["unread"] == 1;
  });
  // Fatal, since the next line dereferences the row.
  ASSERT_NE(rowNamed(side["contacts"], "alice"), nullptr) << side.dump();
  EXPECT_EQ((*rowNamed(side["contacts"], "alice"))["unread"], 1) << side.dump();

  // Opening it from the sidebar shows the stored message and clears the count.
  opened = ui(bob, {{"cmd", "ui_open_chat"}, {"name", "alice"}});
  ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
  // Asked once without polling: the message is already stored, so the opened view has to show it
  // straight away.
  Json shown = ui(bob, {{"cmd", "ui_chat_bubbles"}, {"name", "alice"}});
  EXPECT_TRUE(hasBubble(shown, "alice", "hello <b>bob</b> & co", false)) << shown.dump();
  side = waitUi(bob, {{"cmd", "ui_sidebar"}}, [](const Json& r) {
    const Json* row = rowNamed(r["contacts"], "alice");
    return row != nullptr && (*row)["unread"] == 0;
  });
  EXPECT_EQ((*rowNamed(side["contacts"], "alice"))["unread"], 0) << side.dump();

  // With both views open, each side's message appears in the other's view.
  ui(bob, {{"cmd", "ui_send"}, {"name", "alice"}, {"text", "hi alice"}});
  Json atAlice = waitUi(alice, {{"cmd", "ui_chat_bubbles"}, {"name", "bob"}},
                        [](const Json& r) { return hasBubble(r, "bob", "hi alice", false); });
  EXPECT_TRUE(hasBubble(atAlice, "bob", "hi alice", false)) << atAlice.dump();
  ui(alice, {{"cmd", "ui_send"}, {"name", "bob"}, {"text", "/me waves"}});
  // The command is shown as an action with the sender's name: "/me waves" from alice becomes "*
  // alice waves".
  Json atBob = waitUi(bob, {{"cmd", "ui_chat_bubbles"}, {"name", "alice"}},
                      [](const Json& r) { return hasBubble(r, "alice", "* alice waves", false); });
  EXPECT_TRUE(hasBubble(atBob, "alice", "* alice waves", false)) << atBob.dump();
  EXPECT_TRUE(hasBubble(atBob, "bob", "hi alice", true)) << atBob.dump();
}

TEST_F(WindowsEndToEnd, AGroupMadeInTheDialogReachesItsMembers) {
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");
  TestPeer& carol = peer("carol");
  signUp(alice);
  signUp(bob);
  signUp(carol);
  // bob and carol are not made friends with each other; they share only alice.
  makeFriends(alice, bob);
  makeFriends(alice, carol);

  Json made = ui(
      alice, {{"cmd", "ui_create_group"}, {"name", "Trip <2027>"}, {"members", {"bob", "carol"}}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  EXPECT_FALSE(made.contains("dialog_text")) << made.dump();
  // The dialog offers the friend list, the echo entry first.
  ASSERT_EQ(made["candidates"].size(), 3u) << made.dump();
  EXPECT_EQ(made["candidates"][0], "Echo / Sound Test Service");
  for (const char* member : {"bob", "carol"})
    EXPECT_NE(std::find(made["candidates"].begin(), made["candidates"].end(), member),
              made["candidates"].end())
        << member;
  for (TestPeer* p : {&alice, &bob, &carol}) {
    Json side = waitUi(*p, {{"cmd", "ui_sidebar"}}, [](const Json& r) {
      return rowNamed(r["groups"], "Trip <2027>") != nullptr;
    });
    EXPECT_NE(rowNamed(side["groups"], "Trip <2027>"), nullptr) << p->Name() << side.dump();
  }

  // bob opens the group before the message is sent and carol does not, so one test covers both
  // arrival in an open view and the unread count.
  Json atBob = ui(bob, {{"cmd", "ui_open_chat"}, {"name", "Trip <2027>"}});
  ASSERT_TRUE(atBob.value("ok", false)) << atBob.dump();
  EXPECT_EQ(atBob["title"], "Trip <2027>");
  ASSERT_TRUE(ui(alice, {{"cmd", "ui_open_chat"}, {"name", "Trip <2027>"}}).value("ok", false));
  ui(alice, {{"cmd", "ui_send"}, {"name", "Trip <2027>"}, {"text", "who brings snacks?"}});

  Json shown =
      waitUi(bob, {{"cmd", "ui_chat_bubbles"}, {"name", "Trip <2027>"}},
             [](const Json& r) { return hasBubble(r, "alice", "who brings snacks?", false); });
  EXPECT_TRUE(hasBubble(shown, "alice", "who brings snacks?", false)) << shown.dump();

  // carol has not opened it: the group row counts the message, opening shows it.
  Json side = waitUi(carol, {{"cmd", "ui_sidebar"}}, [](const Json& r) {
    const Json* row = rowNamed(r["groups"], "Trip <2027>");
    return row != nullptr && (*row)["unread"] == 1;
  });
  EXPECT_EQ((*rowNamed(side["groups"], "Trip <2027>"))["unread"], 1) << side.dump();
  ASSERT_TRUE(ui(carol, {{"cmd", "ui_open_chat"}, {"name", "Trip <2027>"}}).value("ok", false));
  Json atCarol = ui(carol, {{"cmd", "ui_chat_bubbles"}, {"name", "Trip <2027>"}});
  EXPECT_TRUE(hasBubble(atCarol, "alice", "who brings snacks?", false)) << atCarol.dump();
}

TEST_F(WindowsEndToEnd, TheUpdateCheckAnnouncesOnlyANewerVersion) {
  TestPeer& alice = peer("alice");
  // Checked first because the final comparison depends on notifications being recorded.
  ASSERT_TRUE(alice.State().value("notifications_watched", false))
      << "no session bus to watch notifications on (run inside scripts/desktop-env.sh)";
  // The sign-in itself asks; our own version is no news.
  signUp(alice);
  ASSERT_TRUE(updates_.WaitAnsweredBeyond(0));
  // Read before the command that causes the next request, as WaitAnsweredBeyond needs; the same is
  // done again for the third check.
  int answered = updates_.Answered();
  ASSERT_TRUE(ui(alice, {{"cmd", "ui_check_updates"}}).value("ok", false));
  ASSERT_TRUE(updates_.WaitAnsweredBeyond(answered));

  // Changed only after both earlier checks were answered, so neither of them can have seen 1.0.1.
  updates_.Serve("1.0.1");
  answered = updates_.Answered();
  ASSERT_TRUE(
      ui(alice, {{"cmd", "ui_check_updates"}, {"endpoint", updates_.Url()}}).value("ok", false));
  ASSERT_TRUE(updates_.WaitAnsweredBeyond(answered));
  Json s = alice.WaitState(
      [](const Json& st) { return !st.value("notifications", Json::array()).empty(); }, "", 20s);
  // Only the newer version was announced; the checks of our own version said nothing.
  EXPECT_EQ(
      s["notifications"],
      Json::array({{{"title", "Velto Update"}, {"body", "A new version (1.0.1) is available!"}}}))
      << s.dump();
  EXPECT_TRUE(alice.WaitForLog("[Update] New version available: 1.0.1"));
}

}  // namespace
}  // namespace velto::testing
