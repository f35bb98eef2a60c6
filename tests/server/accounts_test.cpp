// Registration, e-mail verification and sign-in against a real vuruz.
#include <gtest/gtest.h>

#include <thread>

#include "raw_ws_client.hpp"
#include "vuruz_fixture.hpp"

namespace velto::testing {
namespace {

// Runs the server without extra arguments; the fixtures further down override ExtraArgs to change
// its limits.
class ServerAccounts : public VuruzTest {};

// Each case breaks one rule and keeps the other fields acceptable, so the error can only come from
// that rule. The exact wording is compared because the server sends it as the reason.
TEST_F(ServerAccounts, RegistrationRefusesBadInputWithAReason) {
  CreateAccount("taken_name");
  struct Case {
    const char* name;
    std::string user, password, email, error;
  };
  // The lengths sit just outside the limits: names of 2 and 33 characters against 3 to 32, and a
  // password of 7 against 8. The long address has 250 + 5 = 255 characters. "newuser" can be used
  // again and again because a refused registration must not take the name.
  const Case cases[] = {
      {"short name", "ab", "password1", "a@b.c", "Username must be 3 to 32 characters long"},
      {"long name", std::string(33, 'x'), "password1", "a@b.c",
       "Username must be 3 to 32 characters long"},
      {"blank in name", "ann smith", "password1", "a@b.c",
       "Username may contain only letters, digits, '.', '_' and '-'"},
      {"quote in name", "ann'--", "password1", "a@b.c",
       "Username may contain only letters, digits, '.', '_' and '-'"},
      {"group-like name", "convo_1_x", "password1", "a@b.c",
       "Username may not start with \"convo_\""},
      {"no at sign", "newuser", "password1", "nobody.example", "Invalid email address"},
      {"header injection", "newuser", "password1", "a@b.c\r\nBcc: x@y.z", "Invalid email address"},
      {"long email", "newuser", "password1", std::string(250, 'e') + "@b.cd",
       "Invalid email address"},
      {"short password", "newuser", "seven77", "a@b.c", "Password must be at least 8 characters"},
      {"taken", "taken_name", "password1", "a@b.c", "Username already taken"},
      {"taken ignoring case", "TAKEN_Name", "password1", "a@b.c", "Username already taken"},
  };
  for (const auto& c : cases) {
    auto r = Register(c.user, c.password, c.email);
    // The result is dereferenced next, so a missing answer has to end the test here.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Type, "register_result") << c.name;
    EXPECT_NE(r->Status, "pending_verification") << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
  }
}

TEST_F(ServerAccounts, RegisterVerifyAndSignInWithTheRegisteredSpelling) {
  auto r = Register("Ann.Lee", "correct horse", "ann@example.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "pending_verification");
  EXPECT_EQ(r->Error, "");

  // The password is right, so this refusal comes from the missing verification alone.
  auto early = Connect();
  auto unverified = Auth(*early, "Ann.Lee", "correct horse");
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->Status, "error");
  EXPECT_EQ(unverified->Error, "email not verified");

  auto code = server().CodeFor("ann@example.test");
  ASSERT_TRUE(code);
  // The wrong code must differ from the real one, whatever that is: if the code happens to be
  // "000000", "111111" is sent instead. The real code has to keep working after this one bad
  // attempt.
  auto wrong = Verify("Ann.Lee", *code == "000000" ? "111111" : "000000");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Error, "invalid or expired code");
  auto ok = Verify("ann.lee", *code);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Error, "");

  auto c = Connect();
  // Verification and sign-in both accept another letter case, but the answer's Sender carries the
  // spelling chosen at registration.
  auto result = Auth(*c, "ANN.LEE", "correct horse");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "ok");
  EXPECT_EQ(result->Sender, "Ann.Lee");
  EXPECT_FALSE(result->Turn) << "no TURN configured";

  // Secrets never reach the log.
  std::string log = server().Log();
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  EXPECT_EQ(log.find(*code), std::string::npos);
}

TEST_F(ServerAccounts, WrongPasswordAndUnknownUserGetTheSameAnswer) {
  CreateAccount("bob");
  // One name exists and the other does not. Any difference between the answers would tell a
  // stranger which names are registered.
  for (std::string user : {"bob", "nobody_here"}) {
    auto c = Connect();
    auto r = Auth(*c, user, "not the password");
    ASSERT_TRUE(r) << user;
    EXPECT_EQ(r->Status, "error") << user;
    EXPECT_EQ(r->Error, "invalid username or password") << user;
  }
}

TEST_F(ServerAccounts, OnlyAccountEnvelopesAreHeardBeforeSignIn) {
  CreateAccount("carol");
  auto c = Connect();
  c->Send(Envelope("search", "carol", "", "car"));
  c->Send(Envelope("pstn_call", "carol", "", "555"));
  // Silence alone could mean that the server was slow, so the log line below confirms that the
  // search arrived and was dropped. The connection must survive it.
  EXPECT_FALSE(c->Next(300ms));
  EXPECT_TRUE(server().WaitForLog("ignored search from 127.0.0.1 before sign-in", 5s));
  EXPECT_FALSE(c->IsClosed());
}

TEST_F(ServerAccounts, AnUnverifiedNameStaysTakenWhileItsCodeIsValid) {
  auto first = Register("dora", "password-1", "dora@example.test");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Status, "pending_verification");
  // Only the name is the same; a different password and address do not get past the pending
  // registration.
  auto again = Register("dora", "password-2", "dora2@example.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Error, "Username already taken");
}

// Codes last one second here, so a test can outlive one by sleeping.
class ServerShortCodes : public VuruzTest {
  std::vector<std::string> ExtraArgs() const override { return {"--code-lifetime", "1"}; }
};

TEST_F(ServerShortCodes, AnExpiredCodeIsRefusedAndTheNameIsFreeAgain) {
  auto r = Register("erin", "password-1", "erin@example.test");
  ASSERT_TRUE(r);
  auto code = server().CodeFor("erin@example.test");
  ASSERT_TRUE(code);
  // More than twice the code's lifetime, which leaves room for coarse timing.
  std::this_thread::sleep_for(2100ms);
  auto v = Verify("erin", *code);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Error, "invalid or expired code");
  // Once the code has run out, the unverified registration no longer holds the name, even for a
  // different address.
  auto again = Register("erin", "password-2", "erin2@example.test");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "pending_verification");
}

// Small limits let the throttling tests run in seconds. The first two failures for a name cost
// nothing, the third starts a wait of one second, and an address gets five failures within a
// window of two seconds. The limit of three is the one that guessing of verification codes runs
// into.
class ServerThrottle : public VuruzTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--signin-free-failures",
            "2",
            "--signin-backoff",
            "1",
            "--throttle-failures",
            "3",
            "--throttle-failures-per-address",
            "5",
            "--throttle-window",
            "2"};
  }

 protected:
  // The error of the "auth_result" for these credentials from `address` (empty: signed in).
  std::string AuthFrom(const std::string& address, const std::string& name,
                       const std::string& password) {
    // Each attempt opens its own connection from the given loopback address, so limits that span
    // connections are what gets tested.
    RawWsClient c;
    // Problems come back as texts of their own, so they can be mistaken neither for a sign-in,
    // which is the empty string, nor for a server refusal.
    if (!c.Connect(server().Port(), address)) return "no connection";
    c.SendText(protocol::EncodeFrame(Envelope("auth", name, "", password)));
    auto r = c.ReadTextContaining("auth_result", 5s);
    if (!r) return "no answer";
    auto m = protocol::DecodeJson(*r).message;
    return m->Status == "ok" ? std::string() : m->Error;
  }
  static constexpr const char* kWrong = "invalid username or password";
  static constexpr const char* kTooMany = "too many attempts, try again later";
};

TEST_F(ServerThrottle, AStrangersFailedSignInsNeverLockTheOwnerOut) {
  CreateAccount("fred");
  // A stranger guesses from elsewhere, more often than any per-name lock would allow.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AuthFrom("127.0.0.2", "fred", "guess"), kWrong) << i;
  // Refused attempts must not count as failures. If they did, these five on top of the three
  // before would exceed the limit per address, and the guess after the pause would not be answered
  // as a wrong password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AuthFrom("127.0.0.2", "fred", "guess"), kTooMany) << i;
  std::this_thread::sleep_for(1100ms);
  // The wait is over, so the password is checked again. This fourth failure starts the next wait,
  // which the following attempt runs into.
  EXPECT_EQ(AuthFrom("127.0.0.2", "fred", "guess"), kWrong);
  EXPECT_EQ(AuthFrom("127.0.0.2", "fred", "guess"), kTooMany);
  // Fred, from his own address, signs in at once.
  EXPECT_EQ(AuthFrom("127.0.0.1", "fred", PasswordOf("fred")), "");
  // The log names both the account and the address that was held back.
  EXPECT_TRUE(server().Logged("sign-in of fred from 127.0.0.2 throttled"));
}

TEST_F(ServerThrottle, EachFurtherFailureDoublesTheWait) {
  CreateAccount("gail");
  const std::string from = "127.0.0.3";
  // The third failure is still answered as a wrong password; it is the attempt after it that meets
  // the wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AuthFrom(from, "gail", "wrong-pass"), kWrong) << i;
  // One second now; even the right password waits.
  EXPECT_EQ(AuthFrom(from, "gail", PasswordOf("gail")), kTooMany);
  std::this_thread::sleep_for(1200ms);
  // This fourth failure doubles the wait from one second to two. It also stays below the five
  // failures allowed per address, so only the wait for this name is at work.
  EXPECT_EQ(AuthFrom(from, "gail", "wrong-pass"), kWrong);
  // Two seconds now: a second later is still too soon.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(AuthFrom(from, "gail", PasswordOf("gail")), kTooMany);
  // Both pauses add up to 2.4 seconds since the fourth failure, which is past the two-second wait.
  // The refused attempt in between did not prolong it.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(AuthFrom(from, "gail", PasswordOf("gail")), "");
}

TEST_F(ServerThrottle, OneAddressFailingForManyNamesIsThrottledUntilTheWindowPasses) {
  // With two failures each for hal and ida and one for jon, no name goes beyond its free failures.
  // The refusal that follows can only come from the address limit.
  for (const char* n : {"hal", "ida", "jon"}) CreateAccount(n);
  const std::string from = "127.0.0.4";
  // Five failures spread over names, none of them backing off yet.
  for (const char* n : {"hal", "hal", "ida", "ida", "jon"})
    EXPECT_EQ(AuthFrom(from, n, "wrong-pass"), kWrong) << n;
  EXPECT_EQ(AuthFrom(from, "jon", PasswordOf("jon")), kTooMany);
  EXPECT_EQ(AuthFrom("127.0.0.5", "jon", PasswordOf("jon")), "") << "another address may";
  // Slightly longer than the two-second window, so the failures above no longer count against the
  // address.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(AuthFrom(from, "hal", PasswordOf("hal")), "");
}

TEST_F(ServerThrottle, GuessingCodesIsThrottled) {
  auto r = Register("hank", "password-1", "hank@example.test");
  ASSERT_TRUE(r);
  auto code = server().CodeFor("hank@example.test");
  ASSERT_TRUE(code);
  // Picks a code that is sure to differ from the real one.
  std::string wrong = *code == "123456" ? "654321" : "123456";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify("hank", wrong)->Error, "invalid or expired code");
  // Three wrong codes use up the limit, after which even the right code is refused. Without this,
  // a short numeric code could be found by trying.
  EXPECT_EQ(Verify("hank", *code)->Error, "too many attempts, try again later");
}

// With a secret and a URL configured, a successful sign-in carries TURN credentials; the ttl of
// 600 seconds sets their expiry.
class ServerTurn : public VuruzTest {
  std::vector<std::string> ExtraArgs() const override {
    return {"--turn-secret", "s3cret", "--turn-url", "turn:turn.example.test:3478",
            "--turn-ttl",    "600"};
  }
};

TEST_F(ServerTurn, SignInCarriesTimeLimitedTurnCredentials) {
  CreateAccount("ivan");
  auto c = Connect();
  // Taken before the request, so the expiry can be bracketed without knowing the exact second in
  // which the server computed it.
  auto before = std::time(nullptr);
  auto r = Auth(*c, "ivan", PasswordOf("ivan"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Turn);
  EXPECT_EQ(r->Turn->URL, "turn:turn.example.test:3478");
  // The username has the form expiry:name, with the expiry in seconds since the epoch.
  auto colon = r->Turn->Username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(r->Turn->Username.substr(colon + 1), "ivan");
  long expiry = std::stol(r->Turn->Username.substr(0, colon));
  EXPECT_GE(expiry, before + 600);
  // The clock is read again after the answer: if sign-in ran from second 1000 to 1001, an expiry
  // of 1600 or 1601 is accepted.
  EXPECT_LE(expiry, std::time(nullptr) + 600);
  EXPECT_EQ(r->Turn->Password.size(), 28u) << "Base64 of a 20-byte HMAC-SHA1";
  // The shared secret must stay out of the log, as anyone holding it could compute passwords for
  // TURN usernames.
  EXPECT_FALSE(server().Logged("s3cret"));
}

}  // namespace
}  // namespace velto::testing

namespace velto::testing {
namespace {

class ServerAccountsOneConnection : public VuruzTest {};

// The answer to "register" frees the connection for the next request: a client that sends its
// code the moment it has it, on the same connection, is answered every time.
TEST_F(ServerAccountsOneConnection, CodeSentRightAfterTheRegisterAnswerIsHandled) {
  // Repeated because the outcome depends on timing: a connection still busy with the register
  // request might drop the code in only some of the rounds. Each round uses a new name, since the
  // previous one is taken.
  for (int i = 0; i < 20; ++i) {
    std::string name = "quick" + std::to_string(i);
    auto c = Connect();
    VuruzMessage m = Envelope("register", name, "", PasswordOf(name));
    m.Email = EmailOf(name);
    c->Send(m);
    auto registered = c->Expect("register_result");
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->Status, "pending_verification");
    auto code = server().CodeFor(EmailOf(name));
    ASSERT_TRUE(code);
    // Sent on the same connection with no pause. A new connection would hide the case under test.
    c->Send(Envelope("verify_email", name, "", *code));
    // Verification is answered with the same type as registration, so the first answer must be
    // consumed before this one is awaited.
    auto verified = c->Expect("register_result");
    ASSERT_TRUE(verified) << "attempt " << i;
    EXPECT_EQ(verified->Error, "") << "attempt " << i;
  }
}

}  // namespace
}  // namespace velto::testing
