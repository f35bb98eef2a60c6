// Registration, e-mail verification and sign-in. These run on the slow-work runner, without the
// hub's lock, and take it only to touch connection state.
#include "common/log.hpp"
#include "server/hub.hpp"
#include "server/log_text.hpp"
#include "server/validation.hpp"
#include "server/verification_code.hpp"

namespace velto::server {

namespace {
constexpr const char* kTooMany = "too many attempts, try again later";
// Shared by a malformed name, an unknown name, a wrong code and an expired one, so the answer does
// not tell them apart.
constexpr const char* kBadCode = "invalid or expired code";
constexpr const char* kTryLater = "Registration failed, try again later";
}  // namespace

void Hub::handleRegister(const Client& c, Message& m) {
  registerAccount(c, m);
  std::lock_guard lock(mu_);
  c->busy = false;
}

// The steps run from cheap to costly: field checks, name lookup, password hash, account row, code,
// mail. Once the row exists, a failure to store the code or send the mail deletes it again, so the
// name does not stay with an account nobody can verify. Each way out sends exactly one
// register_result.
void Hub::registerAccount(const Client& c, const Message& m) {
  Message r;
  r.Type = "register_result";
  // The connection takes its next request as soon as the client can see this answer, so it is
  // free before the answer goes out.
  auto answer = [&] {
    {
      std::lock_guard lock(mu_);
      c->busy = false;
    }
    reply(c, r);
  };
  auto refuse = [&](std::string why) {
    r.Status = "error";
    r.Error = std::move(why);
    answer();
  };
  if (auto why = CheckUsername(m.Sender); !why.empty()) return refuse(why);
  if (auto why = CheckEmail(m.Email); !why.empty()) return refuse(why);
  if (auto why = CheckPassword(m.Body); !why.empty()) return refuse(why);
  // Only a verified account stops the request here. An unverified one goes on to CreateAccount,
  // which has the final word on the name.
  if (auto existing = storage_.FindAccount(m.Sender); existing && existing->verified)
    return refuse("Username already taken");

  Account account;
  account.name = m.Sender;
  account.email = m.Email;
  account.mood = m.Mood;
  account.passwordHash = hasher_.Hash(m.Body);
  if (account.passwordHash.empty()) {
    Logf("[Register] password hashing failed for %s", account.name.c_str());
    return refuse(kTryLater);
  }
  // The lookup above merely saves the hashing in the plain case. Another registration can take the
  // name in the meantime, so NameTaken has to be handled here as well.
  switch (storage_.CreateAccount(account, now())) {
    case CreateAccountResult::Created:
      break;
    case CreateAccountResult::NameTaken:
      return refuse("Username already taken");
    case CreateAccountResult::Failed:
      return refuse(kTryLater);
  }
  std::string code = NewVerificationCode();
  // Storage receives the hash and the expiry time; the code itself goes out in the mail and is not
  // kept.
  VerificationCode stored{HashVerificationCode(code),
                          now() + static_cast<std::int64_t>(config_.codeLifetimeSeconds)};
  if (!storage_.SetVerificationCode(account.name, stored)) {
    storage_.DeleteAccount(account.name);
    return refuse(kTryLater);
  }
  // Rounded up to whole minutes: 600 seconds gives 659 / 60 = 10, and 601 gives 660 / 60 = 11.
  int minutes = static_cast<int>((config_.codeLifetimeSeconds + 59) / 60);
  if (auto error = mailer_.Send(VerificationMail(account.email, account.name, code, minutes));
      !error.empty()) {
    Logf("[Mail] verification mail for %s not sent: %s", account.name.c_str(), error.c_str());
    // Without the mail the account could never be verified; give the name back at once.
    storage_.DeleteAccount(account.name);
    return refuse("Could not send the verification e-mail, try again later");
  }
  Logf("[Register] %s registered from %s; verification code mailed", account.name.c_str(),
       c->address.c_str());
  r.Status = "pending_verification";
  answer();
}

// Failed attempts count against both the name and the address, and either limit blocks the next
// try before storage is asked. An account that is already verified, or a storage failure, is
// answered without counting as a failed attempt.
void Hub::handleVerifyEmail(const Client& c, Message& m) {
  Message r;
  r.Type = "register_result";
  // The prefix keeps these failures apart from those of sign-in, which uses "auth:" with the same
  // name. The address counter is shared by both.
  std::string nameKey = "verify:" + NameKey(m.Sender);
  // An empty error means success. As in registration, busy is cleared before the answer goes out,
  // since the client may send its next request, usually a sign-in, as soon as it sees it.
  auto finish = [&](std::string error) {
    r.Status = error.empty() ? "ok" : "error";
    r.Error = std::move(error);
    {
      std::lock_guard lock(mu_);
      c->busy = false;
    }
    reply(c, r);
  };
  if (nameThrottle_.Blocked(nameKey) || addressThrottle_.Blocked(addressKey(c))) {
    Logf("[Register] verification for %s from %s throttled", LogSafe(m.Sender).c_str(),
         c->address.c_str());
    return finish(kTooMany);
  }
  auto fail = [&] {
    nameThrottle_.Fail(nameKey);
    addressThrottle_.Fail(addressKey(c));
    Logf("[Register] wrong or expired code for %s from %s", LogSafe(m.Sender).c_str(),
         c->address.c_str());
    finish(kBadCode);
  };
  // A name that breaks the username rules is not looked up; it takes the same path as an unknown
  // one.
  auto account = CheckUsername(m.Sender).empty() ? storage_.FindAccount(m.Sender) : std::nullopt;
  if (!account) return fail();
  if (account->verified) return finish("email already verified");
  auto code = storage_.FindVerificationCode(account->name);
  // The code still counts in the second it expires: with expiresAt 1000 it is accepted when now()
  // is 1000 and refused at 1001.
  if (!code || code->expiresAt < now() || !VerificationCodeMatches(code->hash, m.Body))
    return fail();
  if (!storage_.MarkVerified(account->name)) return finish(kTryLater);
  nameThrottle_.Clear(nameKey);
  Logf("[Register] %s verified", account->name.c_str());
  finish({});
}

// Checks the throttles, then the password, then whether the e-mail is verified, and leaves the
// connection state to completeSignIn. The lock is not held during the password check, so other
// clients are served meanwhile.
void Hub::handleAuth(const Client& c, Message& m) {
  Message r;
  r.Type = "auth_result";
  auto refuse = [&](std::string why) {
    r.Status = "error";
    r.Error = std::move(why);
    {
      std::lock_guard lock(mu_);
      c->busy = false;
    }
    reply(c, r);
  };
  {
    // A connection keeps the user it signed in with; another auth on it gets no answer and changes
    // nothing.
    std::lock_guard lock(mu_);
    if (c->signedIn) {
      c->busy = false;
      Logf("[Auth] ignored a second auth on the connection of %s", c->user.c_str());
      return;
    }
  }
  std::string nameKey = "auth:" + NameKey(m.Sender);
  std::string shownName = LogSafe(m.Sender);
  if (nameThrottle_.Blocked(nameKey) || addressThrottle_.Blocked(addressKey(c))) {
    Logf("[Auth] sign-in of %s from %s throttled", shownName.c_str(), c->address.c_str());
    return refuse(kTooMany);
  }
  auto account = CheckUsername(m.Sender).empty() ? storage_.FindAccount(m.Sender) : std::nullopt;
  bool ok = false;
  // An unknown name also goes through the hasher, and ends in the same failure path and text as a
  // wrong password.
  if (account)
    ok = hasher_.Verify(account->passwordHash, m.Body);
  else
    hasher_.VerifyDummy(m.Body);
  if (!ok) {
    nameThrottle_.Fail(nameKey);
    addressThrottle_.Fail(addressKey(c));
    Logf("[Auth] failed sign-in of %s from %s", shownName.c_str(), c->address.c_str());
    return refuse("invalid username or password");
  }
  // Checked after the password, so the state of the account is told only to someone who knows it.
  // This refusal neither adds to the failure counters nor clears them.
  if (!account->verified) {
    Logf("[Auth] sign-in of %s refused: e-mail not verified", account->name.c_str());
    return refuse("email not verified");
  }
  // The address counter stays as it is: one good sign-in does not wipe out failures on other names
  // from that address.
  nameThrottle_.Clear(nameKey);
  completeSignIn(c, *account);
}

// Holds mu_ from the binding to the last queued frame. An envelope for this user is therefore
// either queued before and sent below, or delivered live after; releasing the lock in between
// would let new messages overtake old ones.
void Hub::completeSignIn(const Client& c, const Account& account) {
  std::lock_guard lock(mu_);
  c->busy = false;
  // The client may have left while its password was checked. Binding it now would leave a dead
  // connection in the router, because OnClosed has already run.
  if (c->closed) return;
  c->user = account.name;
  c->userKey = NameKey(account.name);
  c->signedIn = true;
  if (Client older = router_.Bind(c->userKey, c)) {
    // With this cleared, the older connection's OnClosed returns early and friends do not see the
    // user go offline. The notice is sent before the close so that the client can learn the
    // reason.
    older->signedIn = false;
    Message kicked;
    kicked.Type = "kicked";
    kicked.Recipient = account.name;
    kicked.Body = "Signed in from another location";
    older->Send(protocol::EncodeFrame(kicked));
    if (auto s = older->session.lock()) s->Close(close_code::kPolicy, "signed in elsewhere");
    Logf("[Auth] %s signed in again; the older connection from %s was kicked", account.name.c_str(),
         older->address.c_str());
  }
  Logf("[Auth] %s signed in from %s", account.name.c_str(), c->address.c_str());

  // The friend list travels with the result, so a client on a new machine restores its
  // contacts; it is always present, so an empty list means "no friends", not "not sent".
  std::vector<std::string> friends = storage_.FriendsOf(account.name);
  Message ok;
  ok.Type = "auth_result";
  ok.Status = "ok";
  ok.Sender = account.name;
  ok.Results = friends;
  if (turn_) ok.Turn = turn_(account.name);
  reply(c, ok);

  if (auto pending = storage_.PendingRequestsTo(account.name); !pending.empty()) {
    Message p;
    p.Type = "pending_requests";
    p.Recipient = account.name;
    p.Results = std::move(pending);
    reply(c, p);
  }
  for (const auto& friendName : friends)
    if (auto f = storage_.FindAccount(friendName)) reply(c, presenceOf(*f, account.name));
  // Groups are announced before the queue is handed over, so the client knows a group's name by
  // the time its queued messages arrive.
  for (const auto& g : storage_.GroupsOf(account.name)) {
    Message info;
    info.Type = "convo_info";
    info.Recipient = account.name;
    info.ConvoID = g.id;
    info.ConvoName = g.name;
    reply(c, info);
  }
  // A queued envelope leaves the store only once it is on the wire; a connection that drops
  // first gets it again next time.
  for (auto& q : storage_.QueuedFor(account.name)) {
    // The id is copied into the callback because q is gone by the time the write completes.
    c->Send(std::move(q.frame), [this, id = q.id](bool written) {
      if (written) storage_.DeleteQueued(id);
    });
  }
}

}  // namespace velto::server
