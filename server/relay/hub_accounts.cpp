// Registration, e-mail verification and sign-in. These run on the slow-work runner; the
// connection reads its next frame only once they are done.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "server/accounts/verification_code.hpp"
#include "server/relay/hub.hpp"
#include "server/wire/log_text.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

namespace {
constexpr const char* kTooMany = "too many attempts, try again later";
constexpr const char* kBadCode = "invalid or expired code";
constexpr const char* kTryLater = "Registration failed, try again later";
constexpr const char* kTaken = "Username already taken";

std::string emailKey(std::string_view email) {
  std::string key = "email:";
  for (char ch : email.substr(0, 254))
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}
}  // namespace

void Hub::handleRegister(const Client& c, Message& m) {
  Message r;
  r.Type = std::string(types::kRegisterResult);
  auto refuse = [&](std::string why) {
    r.Status = "error";
    r.Error = std::move(why);
    reply(c, r);
  };
  if (auto why = CheckUsername(m.Sender); !why.empty()) return refuse(why);
  if (auto why = CheckEmail(m.Email); !why.empty()) return refuse(why);
  if (auto why = CheckPassword(m.Body); !why.empty()) return refuse(why);
  // Every attempt counts, whatever its outcome: hashing is what an attacker would make us do.
  std::string byEmail = emailKey(m.Email);
  if (registerAddressThrottle_.Blocked(addressKey(c)) || registerEmailThrottle_.Blocked(byEmail)) {
    Logf("[Register] registration of %s from %s throttled", m.Sender.c_str(), c->address.c_str());
    return refuse(kTooMany);
  }
  registerAddressThrottle_.Fail(addressKey(c));
  registerEmailThrottle_.Fail(byEmail);
  // A taken name is answered without hashing: verified, or waiting for a code still valid.
  if (auto existing = storage_.FindAccount(m.Sender)) {
    if (existing->verified) return refuse(kTaken);
    auto code = storage_.FindVerificationCode(existing->name);
    if (code && code->expiresAt >= now()) return refuse(kTaken);
  }

  if (c->closed) {
    Logf("[Register] registration of %s from %s dropped: the connection closed while it waited",
         m.Sender.c_str(), c->address.c_str());
    return;
  }
  Account account;
  account.name = m.Sender;
  account.email = m.Email;
  account.mood = m.Mood;
  account.passwordHash = hasher_.Hash(m.Body);
  if (account.passwordHash.empty()) {
    Logf("[Register] password hashing failed for %s", account.name.c_str());
    return refuse(kTryLater);
  }
  switch (storage_.CreateAccount(account, now())) {
    case CreateAccountResult::Created:
      break;
    case CreateAccountResult::NameTaken:
      return refuse(kTaken);
    case CreateAccountResult::Failed:
      return refuse(kTryLater);
  }
  std::string code = NewVerificationCode();
  VerificationCode stored{HashVerificationCode(code),
                          now() + static_cast<std::int64_t>(config_.codeLifetimeSeconds)};
  if (!storage_.SetVerificationCode(account.name, stored)) {
    storage_.DeleteAccount(account.name);
    return refuse(kTryLater);
  }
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
  reply(c, r);
}

void Hub::handleVerifyEmail(const Client& c, Message& m) {
  Message r;
  r.Type = std::string(types::kRegisterResult);
  std::string nameKey = "verify:" + NameKey(m.Sender);
  auto finish = [&](std::string error) {
    r.Status = error.empty() ? "ok" : "error";
    r.Error = std::move(error);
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
  auto account = CheckUsername(m.Sender).empty() ? storage_.FindAccount(m.Sender) : std::nullopt;
  if (!account) return fail();
  if (account->verified) return finish("email already verified");
  auto code = storage_.FindVerificationCode(account->name);
  if (!code || code->expiresAt < now() || !VerificationCodeMatches(code->hash, m.Body))
    return fail();
  // One address verifies a bounded number of accounts per window.
  if (verifiedAddressThrottle_.Blocked(addressKey(c))) {
    Logf("[Register] verification of %s from %s refused: too many accounts verified from there",
         account->name.c_str(), c->address.c_str());
    return finish("too many accounts verified from this address, try again later");
  }
  if (!storage_.MarkVerified(account->name)) return finish(kTryLater);
  verifiedAddressThrottle_.Fail(addressKey(c));
  nameThrottle_.Clear(nameKey);
  Logf("[Register] %s verified", account->name.c_str());
  finish({});
}

void Hub::handleAuth(const Client& c, Message& m) {
  Message r;
  r.Type = std::string(types::kAuthResult);
  auto refuse = [&](std::string why) {
    r.Status = "error";
    r.Error = std::move(why);
    reply(c, r);
  };
  // Failures slow down the pair that made them, never the name everywhere: a stranger's guesses
  // cannot lock the owner out.
  std::string nameKey = NameKey(m.Sender);
  std::string shownName = LogSafe(m.Sender);
  // Nobody is left to answer: the check would only spend a worker.
  auto gone = [&] {
    if (!c->closed) return false;
    Logf("[Auth] sign-in of %s from %s dropped: the connection closed while it waited",
         shownName.c_str(), c->address.c_str());
    return true;
  };
  if (gone()) return;
  auto wait = signInBackoff_.Wait(nameKey, c->address);
  if (wait > wait.zero() || addressThrottle_.Blocked(addressKey(c))) {
    Logf("[Auth] sign-in of %s from %s throttled (%.1f s to wait)", shownName.c_str(),
         c->address.c_str(), std::chrono::duration<double>(wait).count());
    return refuse(kTooMany);
  }
  auto account = CheckUsername(m.Sender).empty() ? storage_.FindAccount(m.Sender) : std::nullopt;
  // No account because the store could not be asked: not the user's failure.
  if (!account && !storage_.Available()) {
    Logf("[Auth] sign-in of %s from %s refused: the store is unavailable", shownName.c_str(),
         c->address.c_str());
    return refuse("server unavailable, try again later");
  }
  if (gone()) return;
  bool ok = false;
  if (account)
    ok = hasher_.Verify(account->passwordHash, m.Body);
  else
    hasher_.VerifyDummy(m.Body);
  if (!ok) {
    signInBackoff_.Fail(nameKey, c->address);
    addressThrottle_.Fail(addressKey(c));
    Logf("[Auth] failed sign-in of %s from %s", shownName.c_str(), c->address.c_str());
    return refuse("invalid username or password");
  }
  if (!account->verified) {
    Logf("[Auth] sign-in of %s refused: e-mail not verified", account->name.c_str());
    return refuse("email not verified");
  }
  signInBackoff_.Clear(nameKey, c->address);
  completeSignIn(c, *account);
}

bool Hub::signInWithTicket(const Client& c, const Message& m) {
  if (c->closed) return true;  // nobody to answer, and nothing to check
  std::string nameKey = NameKey(m.Sender);
  // A ticket does not lift a wait the pair has earned: the password path answers that.
  if (signInBackoff_.Wait(nameKey, c->address) > std::chrono::steady_clock::duration::zero() ||
      addressThrottle_.Blocked(addressKey(c)))
    return false;
  auto account = CheckUsername(m.Sender).empty() ? storage_.FindAccount(m.Sender) : std::nullopt;
  if (!account || !account->verified ||
      !tickets_.Valid(m.Token, NameKey(account->name), account->passwordHash, now()))
    return false;
  completeSignIn(c, *account);
  return true;
}

void Hub::completeSignIn(const Client& c, const Account& account) {
  if (c->closed) return;
  c->user = account.name;
  c->userKey = NameKey(account.name);
  // What relaying needs is cached before the connection can relay.
  const auto friends = friendsOf(account.name);

  Message ok;
  ok.Type = std::string(types::kAuthResult);
  ok.Status = "ok";
  ok.Sender = account.name;
  // The friend list travels with the result, so a client on a new machine restores its
  // contacts; it is always present, so an empty list means "no friends", not "not sent".
  std::vector<std::string> names;
  for (const auto& [key, friendName] : *friends) names.push_back(friendName);
  ok.Results = std::move(names);
  if (turn_) ok.Turn = turn_(account.name);
  // The next sign-in of this client, after a restart for instance, needs no password check.
  ok.Token = tickets_.Issue(c->userKey, account.passwordHash, now());
  // Once the client holds the result, a request to it is sent live and after the snapshot.
  std::unique_lock gate(requestGateOf(c->userKey));
  // Queued on the connection before it is routable, so nothing relayed can overtake it.
  reply(c, ok);
  c->signedIn = true;
  if (Client older = router_.Bind(c->userKey, c)) {
    older->signedIn = false;
    Message kicked;
    kicked.Type = std::string(types::kKicked);
    kicked.Recipient = account.name;
    kicked.Body = "Signed in from another location";
    older->Send(protocol::EncodeFrame(kicked));
    older->Close(close_code::kPolicy, "signed in elsewhere");
    Logf("[Auth] %s signed in again; the older connection from %s was kicked", account.name.c_str(),
         older->address.c_str());
  }
  Logf("[Auth] %s signed in from %s", account.name.c_str(), c->address.c_str());
  try {
    sendPendingRequests(c, account);
    gate.unlock();
    sendSignInBurst(c, account);
  } catch (...) {
    // Nobody stays online behind a sign-in that did not finish.
    if (c->signedIn.exchange(false)) router_.Unbind(c->userKey, c.get());
    c->Close(close_code::kGoingAway, "sign-in failed");
    throw;
  }
  c->ready = true;
  startDrain(c);
}

std::mutex& Hub::requestGateOf(const std::string& userKey) {
  return requestGates_[std::hash<std::string>{}(userKey) % requestGates_.size()];
}

void Hub::sendPendingRequests(const Client& c, const Account& account) {
  if (auto pending = storage_.PendingRequestsTo(account.name); !pending.empty()) {
    Message p;
    p.Type = std::string(types::kPendingRequests);
    p.Recipient = account.name;
    p.Results = std::move(pending);
    reply(c, p);
  }
}

void Hub::sendSignInBurst(const Client& c, const Account& account) {
  // The set is held for the loop: the cache may drop its own copy meanwhile.
  auto friends = friendsOf(account.name);
  for (const auto& [key, friendName] : *friends)
    if (auto f = storage_.FindAccount(friendName)) reply(c, presenceOf(*f, account.name));
  auto groups = storage_.GroupsOf(account.name);
  if (groups.size() > config_.limits.maxGroupsPerUser)
    groups.resize(config_.limits.maxGroupsPerUser);
  for (const auto& g : groups) {
    Message info;
    info.Type = std::string(types::kConvoInfo);
    info.Recipient = account.name;
    info.ConvoID = g.id;
    info.ConvoName = g.name;
    reply(c, info);
  }
}

}  // namespace velto::server
