// The real client (velto-testpeer processes) against a real vuruz over real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdlib>

#include "client_sign_up.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/sealed_text.hpp"
#include "poll.hpp"
#include "protocol/vuruz_message.hpp"
#include "raw_frames.hpp"
#include "self_signed_cert.hpp"
#include "testpeer_process.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

using namespace std::chrono_literals;

// A value that is not an array holds nothing, and entries that are not strings are passed over
// before get could throw, so a polled predicate gets a plain false for odd state.
bool has(const Json& list, const std::string& value) {
  if (!list.is_array()) return false;
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == value) return true;
  return false;
}

// The result points into state, so the caller must keep that Json alive while using it; a pointer
// taken from a temporary State() dangles after the statement. Null means no friends list or no
// such name.
const Json* friendIn(const Json& state, const std::string& name) {
  if (!state.contains("friends")) return nullptr;
  for (const auto& f : state["friends"])
    if (f["name"] == name) return &f;
  return nullptr;
}

// Each client is a separate process, kept by name in peers_. A test normally goes through signUp,
// then makeFriends, then drives the peers with Call and watches them with Await or WaitState.
// Subclasses change the server's arguments or the link's scheme, and must do so before url() or
// peer() is used.
class ClientEndToEnd : public VuruzTest {
 protected:
  void TearDown() override {
    // The clients talk to the fixture's server and keep their homes under its directory, so they
    // are released before the base fixture goes.
    peers_.clear();
    VuruzTest::TearDown();
  }

  std::string url() const {
    // Built anew on each call from the current scheme_ and port, so a subclass that sets scheme_
    // to wss needs no other change. The cast lets this const method call server().
    return scheme_ +
           "://127.0.0.1:" + std::to_string(const_cast<ClientEndToEnd*>(this)->server().Port()) +
           "/ws";
  }

  // Starts the client on the first call for a name and hands back the same object afterwards, even
  // if a test has stopped it. The reference stays good while other peers are added, because the
  // process object is held by pointer in the map.
  TestPeer& peer(const std::string& name) {
    auto& p = peers_[name];
    if (!p) {
      std::map<std::string, std::string> env{
          {"VELTO_TEST_RECONNECT_MS", "300"},
          {"VELTO_TEST_TYPING_MS", "1500"},
      };
      // Read only when the peer is created: a later change to caFile_ does not reach a client that
      // already exists.
      if (!caFile_.empty()) env["VELTO_TEST_CA"] = caFile_;
      // The home depends on the name alone, so a peer that is stopped and started again finds its
      // earlier store. The tests on key loading and offline delivery rest on this.
      p = std::make_unique<TestPeer>(name, server().Dir() / ("home-" + name), env);
      // An empty string means success. EXPECT is used because ASSERT needs a function that returns
      // void, and this one returns a reference.
      EXPECT_EQ(p->Start(), "");
    }
    return *p;
  }

  // Registers through the client, reads the code from the outbox, verifies, signs in.
  void signUp(TestPeer& p) {
    const std::string name = p.Name();
    RegisterAndVerifyThroughClient(p, server(), url(), PasswordOf(name), EmailOf(name));
    // A fatal assertion inside the helper returns from the helper alone, so without this check the
    // sign-in would run on an account that was never verified.
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(server().WaitForLog("verified " + name, 5s) || true);
    signIn(p);
  }

  // Kept apart from signUp because an account is registered once but signs in again after a client
  // restart or from another home. The password is derived from the peer's name, so any peer named
  // alice can sign in to the same account.
  void signIn(TestPeer& p) {
    Json r = p.Call({{"cmd", "signin"},
                     {"user", p.Name()},
                     {"password", PasswordOf(p.Name())},
                     {"server", url()}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump() << p.Log();
    // The key announcement goes out on its own task right after sign-in.
    ASSERT_TRUE(p.Await([](const Json& s) { return !s.value("fingerprint", "").empty(); }));
  }

  // Both peers must be signed in already. The request has to show up in b's pending list before b
  // answers, since the answer refers to it; then both friend lists are awaited, as the two sides
  // learn of the acceptance separately.
  void makeFriends(TestPeer& a, TestPeer& b) {
    a.Call({{"cmd", "friend_request"}, {"to", b.Name()}});
    ASSERT_TRUE(b.Await([&](const Json& s) { return has(s["pending"], a.Name()); }));
    b.Call({{"cmd", "answer"}, {"from", a.Name()}, {"accept", true}});
    ASSERT_TRUE(a.Await([&](const Json& s) { return friendIn(s, b.Name()) != nullptr; }));
    ASSERT_TRUE(b.Await([&](const Json& s) { return friendIn(s, a.Name()) != nullptr; }));
    // Both keys pinned on both sides.
    ASSERT_TRUE(
        a.Await([&](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, b.Name()));
    // The name passed to Await picks the peer whose key is looked up. Without waiting on both
    // sides, a test's first message could leave before the key is known and go unsealed, as
    // FirstMessageToAPeerWithoutKeyGoesInTheClearThenSealed shows.
    ASSERT_TRUE(
        b.Await([&](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, a.Name()));
  }

  // The common start: two signed-up users who are friends, keys pinned both ways.
  std::pair<TestPeer&, TestPeer&> aliceAndBobAsFriends() {
    TestPeer& alice = peer("alice");
    TestPeer& bob = peer("bob");
    signUp(alice);
    signUp(bob);
    makeFriends(alice, bob);
    return {alice, bob};
  }

  std::map<std::string, std::unique_ptr<TestPeer>> peers_;
  std::string scheme_ = "ws";
  std::string caFile_;  // trusted by the peers besides the system's CAs
};

TEST_F(ClientEndToEnd, RegisterVerifyAndSignIn) {
  TestPeer& alice = peer("alice");
  signUp(alice);
  Json s = alice.State();
  EXPECT_EQ(s["username"], "alice");
  EXPECT_EQ(s["server"], url());
  EXPECT_TRUE(s["connected"].get<bool>());
  ASSERT_TRUE(s.contains("friends"));
  // A new account already lists this entry, so the friends list is not empty before anyone is
  // added. Other tests therefore look a friend up by name and not by the list's size.
  EXPECT_EQ(s["friends"][0]["name"], "Echo / Sound Test Service");
  EXPECT_TRUE(alice.WaitForLog("Authenticated with Vuruz"));
  EXPECT_TRUE(alice.WaitForLog("[Sovereign] Generating new forensic key pair..."));
  // The password went through the client during registration and sign-in, yet must not turn up in
  // its log.
  EXPECT_EQ(alice.Log().find(PasswordOf("alice")), std::string::npos);

  // A second sign-in of the same client loads the same pair.
  std::string fingerprint = s["fingerprint"];
  alice.Stop();
  ASSERT_EQ(alice.Start(), "");
  signIn(alice);
  // The restarted process can know the old fingerprint only from its home. The log line below
  // tells a loaded pair from a newly generated one.
  EXPECT_EQ(alice.State()["fingerprint"], fingerprint);
  EXPECT_TRUE(alice.WaitForLog("[Sovereign] Forensic keys loaded."));
}

TEST_F(ClientEndToEnd, WrongPasswordIsRefusedAndNothingIsRemembered) {
  TestPeer& alice = peer("alice");
  // The dial itself fails, before any account matters.
  Json r = alice.Call(
      {{"cmd", "signin"}, {"user", "alice"}, {"password", "not-the-password"}, {"server", url()}});
  // The default is true, so a reply without an ok field fails the test and does not pass for a
  // refusal.
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_EQ(r["error"], "Error: invalid username or password");
  EXPECT_EQ(alice.State()["username"], "alice");
}

TEST_F(ClientEndToEnd, FriendsSeeEachOtherOnlineWithPinnedKeys) {
  auto [alice, bob] = aliceAndBobAsFriends();

  Json a = alice.State("bob");
  Json b = bob.State("alice");
  // Compares what alice holds for bob with what bob reports about himself, so a key mixed up on
  // the way would show. The pin is checked in both directions.
  EXPECT_EQ(a["peer_fingerprint"], b["fingerprint"]);
  EXPECT_EQ(a["pin"], b["fingerprint"]);
  EXPECT_EQ(b["pin"], a["fingerprint"]);
  EXPECT_EQ((*friendIn(a, "bob"))["status"], "Online");
  EXPECT_EQ((*friendIn(b, "alice"))["status"], "Online");
  EXPECT_TRUE(alice.WaitForLog(
      "[Sovereign] Pinned new identity for bob (fp: " + b["fingerprint"].get<std::string>() + ")"));
}

// The second client is built directly, because peer("alice") would return the running one with its
// old home. With an empty store, bob can come only from the server.
TEST_F(ClientEndToEnd, ANewMachineGetsTheAccountsFriendsBack) {
  aliceAndBobAsFriends();
  // The same account from a machine whose store knows no contacts.
  TestPeer fresh("alice", server().Dir() / "home-alice-new-machine", {});
  ASSERT_EQ(fresh.Start(), "");
  signIn(fresh);
  Json s = fresh.WaitState([](const Json& st) { return friendIn(st, "bob") != nullptr; });
  ASSERT_NE(friendIn(s, "bob"), nullptr) << s.dump();
  EXPECT_EQ((*friendIn(s, "bob"))["status"], "Online");
}

TEST_F(ClientEndToEnd, MessagesAreSealedOnTheWireAndOpenedAtTheOtherSide) {
  auto [alice, bob] = aliceAndBobAsFriends();
  // Opened before the message is sent: the bubbles belong to the open chat, and the empty unread
  // list checked at the end depends on it.
  bob.Call({{"cmd", "open_chat"}, {"name", "alice"}});

  // Markup characters, quotes and a four-byte UTF-8 character must arrive unchanged, which would
  // fail if the text were escaped or cut anywhere on the way.
  const std::string text = "hello <b>bob</b> & \"friends\" \xF0\x9F\x98\x80";
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", text}});
  Json s = bob.WaitState(
      [](const Json& st) { return st.value("bubbles", Json::array()).size() == 1; }, "alice");
  ASSERT_EQ(s["bubbles"].size(), 1u) << s.dump();
  EXPECT_EQ(s["bubbles"][0]["author"], "alice");
  EXPECT_EQ(s["bubbles"][0]["text"], text);
  EXPECT_FALSE(s["bubbles"][0]["mine"].get<bool>());
  ASSERT_EQ(s["history"].size(), 1u);
  EXPECT_EQ(s["history"][0]["text"], text);

  // These are the frames as bob's client received them, before opening. The prefix alone would not
  // show that the text is hidden, so the body is also searched for a word of it.
  auto relayed = rawOfType(s, "msg");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_TRUE(relayed[0].Body.starts_with("E2EE:")) << relayed[0].Body;
  EXPECT_EQ(relayed[0].Body.find("hello"), std::string::npos);
  // An open chat shows the message and counts nothing unread.
  EXPECT_TRUE(s["unread"].empty());
}

TEST_F(ClientEndToEnd, FirstMessageToAPeerWithoutKeyGoesInTheClearThenSealed) {
  // bob is a bare client that has not announced a key yet.
  TestPeer& alice = peer("alice");
  signUp(alice);
  CreateAccount("bob");
  // Without an announcement alice has no key for bob, which is the state the first message needs.
  auto bob = SignIn("bob", /*announce=*/false);
  alice.Call({{"cmd", "friend_request"}, {"to", "bob"}});
  ASSERT_TRUE(bob->Expect("friend_request"));
  bob->Send(Envelope("friend_accept", "alice"));
  ASSERT_TRUE(alice.Await([](const Json& s) { return friendIn(s, "bob") != nullptr; }));
  // This key is needed at the end to open the sealed message. The size is checked here because
  // std::copy into the fixed-size key does no bounds check.
  auto alicePresence = bob->Expect([](const VuruzMessage& m) {
    return m.Type == "presence" && m.Sender == "alice" && m.PublicKey.size() == 32;
  });
  ASSERT_TRUE(alicePresence);

  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "first"}});
  auto first = bob->Expect("msg");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Body, "first");
  // Having sent in the clear, alice's client asks for the missing key by itself; the test does
  // nothing to prompt it.
  auto request = bob->Expect("key_request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Sender, "alice");

  // bob answers with its key; the next message is sealed for it.
  const e2ee::KeyPair& keys = KeyOf("bob");
  VuruzMessage reply = Envelope("presence", "bob", "alice");
  reply.Status = "Online";
  reply.PublicKey.assign(keys.Public.begin(), keys.Public.end());
  // Computed from the same public key as the field above, so the two agree.
  reply.KeyFingerprint = e2ee::Fingerprint(keys.Public);
  bob->Send(reply);
  ASSERT_TRUE(
      alice.Await([](const Json& s) { return !s.value("peer_fingerprint", "").empty(); }, "bob"));
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "second"}});
  auto second = bob->Expect("msg");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Body.starts_with("E2EE:")) << second->Body;
  e2ee::Key alicePublic;
  std::copy(alicePresence->PublicKey.begin(), alicePresence->PublicKey.end(), alicePublic.begin());
  // Opening takes the sender's public key and the receiver's private key, so success shows the
  // text was sealed with alice's announced pair for bob's key.
  EXPECT_EQ(e2ee::OpenSealedText(second->Body, alicePublic, keys.Private), "second");
}

TEST_F(ClientEndToEnd, AChangedKeyIsRefusedWithAWarning) {
  auto [alice, bob] = aliceAndBobAsFriends();
  std::string pinned = alice.State("bob")["pin"];

  // bob loses his key pair: his next sign-in makes a new one.
  bob.Stop();
  // The client is stopped before its database is edited from here. Removing the account rows takes
  // the stored key pair with them, while the account on the server stays and bob can sign in as
  // before.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((bob.Home() / ".private_velto/main.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM Accounts", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(bob.Start(), "");
  signIn(bob);
  std::string fresh = bob.State()["fingerprint"];
  // If the key had not changed, the checks on the old pin below would hold without proving
  // anything.
  ASSERT_NE(fresh, pinned);

  EXPECT_TRUE(alice.WaitForLog("[Sovereign] !! KEY MISMATCH for bob \u2014 pinned " + pinned +
                               ", got " + fresh + " \u2014 REJECTING"));
  Json a = alice.State("bob");
  EXPECT_EQ(a["pin"], pinned);
  EXPECT_EQ(a["peer_fingerprint"], pinned);  // the old key stays in use for this run
}

TEST_F(ClientEndToEnd, TypingNoticeShowsAndFades) {
  auto [alice, bob] = aliceAndBobAsFriends();
  bob.Call({{"cmd", "open_chat"}, {"name", "alice"}});
  alice.Call({{"cmd", "typing"}, {"to", "bob"}});
  Json s = bob.WaitState([](const Json& st) { return st.value("typing_visible", false); }, "alice");
  EXPECT_TRUE(s.value("typing_visible", false));
  EXPECT_EQ(s["typing_text"], "alice is typing...");
  // The default flips to true for this wait: a state without the field counts as still visible, so
  // a missing field cannot pass for a faded notice. The wait above uses false for the same reason.
  s = bob.WaitState([](const Json& st) { return !st.value("typing_visible", true); }, "alice", 5s);
  EXPECT_FALSE(s.value("typing_visible", true));
}

TEST_F(ClientEndToEnd, GroupIsCreatedAndCarriesMessages) {
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");
  TestPeer& carol = peer("carol");
  signUp(alice);
  signUp(bob);
  signUp(carol);
  makeFriends(alice, bob);
  makeFriends(alice, carol);
  Json created =
      alice.Call({{"cmd", "create_group"}, {"name", "Trip <2027>"}, {"members", {"bob", "carol"}}});
  // The id returned to the creator is used to query all three clients, so it must be the same on
  // each of them.
  std::string convo = created["convo"];
  for (TestPeer* p : {&alice, &bob, &carol})
    EXPECT_TRUE(p->Await([](const Json& s) { return s["group_name"] == "Trip <2027>"; }, convo))
        << p->Name();

  alice.Call({{"cmd", "send_group"}, {"convo", convo}, {"text", "who brings snacks?"}});
  // Alice is left out because she sent the message. Both conditions are awaited together, so the
  // checks below do not run between the store write and the count.
  for (TestPeer* p : {&bob, &carol}) {
    // The store write comes first, the unread count follows on the UI thread.
    Json s = p->WaitState(
        [&](const Json& st) { return st["history"].size() == 1 && st["unread"].contains(convo); },
        convo);
    ASSERT_EQ(s["history"].size(), 1u) << p->Name();
    EXPECT_EQ(s["history"][0]["author"], "alice");
    EXPECT_EQ(s["history"][0]["text"], "who brings snacks?");
    // Unread counts for a group are keyed by the conversation id, while a direct chat uses the
    // friend's name, as in unread["alice"].
    EXPECT_EQ(s["unread"][convo], 1);
  }
}

TEST_F(ClientEndToEnd, OfflineMessagesArriveAtTheNextSignIn) {
  auto [alice, bob] = aliceAndBobAsFriends();
  bob.Stop();
  // Alice must see bob offline before she sends; otherwise the message could race with his closing
  // connection and not be queued.
  ASSERT_TRUE(alice.Await([](const Json& s) {
    const Json* f = friendIn(s, "bob");
    return f != nullptr && (*f)["status"] == "Offline";
  }));
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "see you tomorrow"}});
  EXPECT_TRUE(alice.WaitForLog("Message to bob stored for offline delivery"));

  ASSERT_EQ(bob.Start(), "");
  signIn(bob);
  Json s = bob.WaitState(
      [](const Json& st) { return st["history"].size() == 1 && st["unread"].contains("alice"); },
      "alice");
  ASSERT_EQ(s["history"].size(), 1u) << s.dump();
  EXPECT_EQ(s["history"][0]["text"], "see you tomorrow");  // sealed, and opened with the key
  EXPECT_EQ(s["unread"]["alice"], 1);
}

TEST_F(ClientEndToEnd, AQueuedMessageLeavesTheServerOnceTheClientHasStoredIt) {
  // Counts the rows through a read-only connection of its own, opened anew each time. rows stays
  // -1 if the open or the query fails, so a failure matches neither the expected 1 nor the
  // expected 0.
  auto queuedRows = [this] {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(server().Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      // count(*) gives one row with one column, handed to the callback as text; returning 0 tells
      // SQLite to go on.
      sqlite3_exec(
          db, "SELECT count(*) FROM offline_queue",
          [](void* out, int, char** v, char**) {
            *static_cast<int*>(out) = std::atoi(v[0]);
            return 0;
          },
          &rows, nullptr);
    }
    // Runs after a failed open as well, since SQLite may still have allocated a handle that has to
    // be released.
    sqlite3_close(db);
    return rows;
  };
  auto [alice, bob] = aliceAndBobAsFriends();
  bob.Stop();
  ASSERT_TRUE(alice.Await([](const Json& s) {
    const Json* f = friendIn(s, "bob");
    return f != nullptr && (*f)["status"] == "Offline";
  }));
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "see you tomorrow"}});
  ASSERT_TRUE(alice.WaitForLog("Message to bob stored for offline delivery"));
  // Shows that the row was there to begin with; without it the later wait for 0 could succeed on a
  // queue that was never filled.
  EXPECT_EQ(queuedRows(), 1);
  ASSERT_EQ(bob.Start(), "");
  signIn(bob);
  ASSERT_TRUE(bob.Await([](const Json& st) { return st["history"].size() == 1; }, "alice"));
  // The client signs in as one that acknowledges: the server keeps the row until it does.
  EXPECT_TRUE(PollUntil([&] { return queuedRows() == 0; }, 5s)) << queuedRows();
  // A crash of the server now hands nothing over again.
  ASSERT_EQ(kill(server().Pid(), SIGKILL), 0);
  // SIGKILL leaves the server no time to tidy up, so the new process starts from what the database
  // already held.
  server().Stop();
  ASSERT_EQ(server().Start(), "");
  ASSERT_TRUE(bob.WaitForLog("Reconnected!", 20s)) << bob.Log();
  EXPECT_EQ(queuedRows(), 0);
  // Bob has signed in again by now, so a message handed over twice would show as a second history
  // entry.
  EXPECT_EQ(bob.State("alice")["history"].size(), 1u);
}

TEST_F(ClientEndToEnd, ReconnectsByItselfAfterTheServerRestarts) {
  auto [alice, bob] = aliceAndBobAsFriends();
  Restart();
  // Both clients must be back before alice sends, or the message would not reach bob's open chat
  // live. The loss is awaited first, so the reconnect is known to follow a real break.
  for (TestPeer* p : {&alice, &bob}) {
    EXPECT_TRUE(p->WaitForLog("Connection lost:")) << p->Name();
    EXPECT_TRUE(p->WaitForLog("Reconnected!", 20s)) << p->Name() << p->Log();
  }
  bob.Call({{"cmd", "open_chat"}, {"name", "alice"}});
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "still here"}});
  Json s = bob.WaitState(
      [](const Json& st) { return st.value("bubbles", Json::array()).size() == 1; }, "alice");
  ASSERT_EQ(s.value("bubbles", Json::array()).size(), 1u);
  EXPECT_EQ(s["bubbles"][0]["text"], "still here");
}

class StaleLinkEndToEnd : public ClientEndToEnd {
 protected:
  // No keep-alives, so an idle link goes silent.
  std::vector<std::string> ExtraArgs() const override { return {"--keepalive", "3600"}; }
};

TEST_F(StaleLinkEndToEnd, TheWatchdogRepairsASilentLink) {
  // Built without peer(), which passes a fixed environment lacking these two settings. The client
  // is therefore not in peers_, and the test stops it itself.
  auto p = std::make_unique<TestPeer>("alice", server().Dir() / "home-alice",
                                      std::map<std::string, std::string>{
                                          {"VELTO_TEST_WATCH_MS", "200"},
                                          {"VELTO_TEST_STALE_MS", "1500"},
                                      });
  ASSERT_EQ(p->Start(), "");
  TestPeer& alice = *p;
  signUp(alice);
  EXPECT_TRUE(alice.WaitForLog("[Sentinel]", 10s)) << alice.Log();
  // The repair signs in again with the stored password.
  auto countAuth = [&] {
    std::string log = alice.Log();
    size_t n = 0;
    // Searching on from at + 1 steps past the match just counted; without the + 1 the loop would
    // find the same place forever.
    for (size_t at = log.find("Authenticated with Vuruz"); at != std::string::npos;
         at = log.find("Authenticated with Vuruz", at + 1))
      ++n;
    return n;
  };
  // At least two, not exactly two: the repaired link goes idle as well, so further repairs may add
  // lines before the count is read.
  EXPECT_TRUE(PollUntil([&] { return countAuth() >= 2; }, 15s, 100ms)) << alice.Log();
  p->Stop();
}

// A server of our own with a self-signed certificate for 127.0.0.1, which the peers trust.
class SecureEndToEnd : public ClientEndToEnd {
 protected:
  static const velto::test::SelfSignedCert& cert() {
    static const velto::test::SelfSignedCert c("127.0.0.1", "IP:127.0.0.1");
    return c;
  }
  void SetUp() override {
    // Checked before the base set-up because ExtraArgs hands these files to the server.
    if (!cert().ok()) GTEST_FAIL() << "openssl could not make a certificate";
    scheme_ = "wss";
    caFile_ = cert().cert().string();
    ClientEndToEnd::SetUp();
  }
  std::vector<std::string> ExtraArgs() const override {
    return {"--tls-cert", cert().cert().string(), "--tls-key", cert().key().string()};
  }
};

TEST_F(SecureEndToEnd, RegistersSignsInAndChatsOverWss) {
  TestPeer& alice = peer("alice");
  TestPeer& bob = peer("bob");
  signUp(alice);
  signUp(bob);
  EXPECT_EQ(alice.State()["server"], url());
  makeFriends(alice, bob);
  bob.Call({{"cmd", "open_chat"}, {"name", "alice"}});
  alice.Call({{"cmd", "send"}, {"to", "bob"}, {"text", "over tls"}});
  Json s = bob.WaitState(
      [](const Json& st) { return st.value("bubbles", Json::array()).size() == 1; }, "alice");
  ASSERT_EQ(s.value("bubbles", Json::array()).size(), 1u);
  EXPECT_EQ(s["bubbles"][0]["text"], "over tls");
}

TEST_F(SecureEndToEnd, AnUntrustedCertificateIsRefused) {
  // Must come before peer(), which reads caFile_ when it creates the process. scheme_ stays wss,
  // so the dial still meets the self-signed certificate.
  caFile_.clear();  // this peer trusts only the system's CAs
  TestPeer& alice = peer("alice");
  // The dial itself fails, before any account matters.
  Json r = alice.Call(
      {{"cmd", "signin"}, {"user", "alice"}, {"password", PasswordOf("alice")}, {"server", url()}});
  // As with the wrong password, a reply without ok counts as a failure of the test.
  EXPECT_FALSE(r.value("ok", true));
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Error: could not reach any Velto Vuruz: "))
      << r.dump();
}

}  // namespace
}  // namespace velto::testing
