#include "server/relay/hub.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <thread>

#include "common/log.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "protocol/envelope_types.hpp"
#include "server/relay/relay_fields.hpp"
#include "server/wire/log_text.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

namespace {

// Runs a handler; a failure is logged instead of leaving the connection waiting for ever.
template <class F>
void guarded(const char* what, const Client& c, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Logf("[Vuruz] %s from %s failed: %s", what, c->address.c_str(), e.what());
  } catch (...) {
    Logf("[Vuruz] %s from %s failed", what, c->address.c_str());
  }
}

}  // namespace

int SlowWorkerCount(const ServerConfig& config) {
  if (config.workerThreads > 0) return config.workerThreads;
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

Hub::Hub(const ServerConfig& config, HubServices services)
    : config_(config),
      storage_(services.storage),
      storageWork_(services.storageWork),
      slowWork_(services.slowWork),
      mailer_(services.mailer),
      router_(services.router),
      turn_(std::move(services.turn)),
      hasher_(config.passwordHash),
      nameThrottle_(config.throttle.maxFailuresPerName, config.throttle.windowSeconds),
      signInBackoff_(SignInBackoffSettings{config.throttle.signInFreeFailures,
                                           config.throttle.signInFirstWaitSeconds,
                                           config.throttle.signInMaxWaitSeconds}),
      signInQueue_(SlowWorkerCount(config),
                   std::chrono::duration_cast<SignInQueue::Clock::duration>(
                       std::chrono::duration<double>(config.timeouts.signInQueueSeconds)),
                   hasher_.FirstHashTime()),
      tickets_(config.ticketKeyFile, config.ticketLifetimeSeconds),
      addressThrottle_(config.throttle.maxFailuresPerAddress, config.throttle.windowSeconds),
      registerAddressThrottle_(config.throttle.registrationsPerAddress,
                               config.throttle.windowSeconds),
      registerEmailThrottle_(config.throttle.registrationsPerEmail, config.throttle.windowSeconds),
      verifiedAddressThrottle_(config.throttle.verificationsPerAddress,
                               config.throttle.verificationWindowSeconds) {
  Message keepAlive;
  keepAlive.Type = std::string(types::kKeepAlive);
  keepAliveFrame_ = protocol::EncodeFrame(keepAlive);
  router_.Listen(*this);
}

std::int64_t Hub::now() const {
  return static_cast<std::int64_t>(std::time(nullptr));
}

Client Hub::Attach(std::shared_ptr<Session> session) {
  std::string address = session->RemoteAddress();
  return std::make_shared<ClientState>(std::move(session), std::move(address),
                                       config_.limits.messagesPerSecond,
                                       config_.limits.messageBurst);
}

void Hub::OnUnreadable(const Client& c, std::string_view why) {
  // Unreadable frames cost the same as readable ones, and are logged once per connection.
  if (!c->limiter.Allow() && !c->signedIn && !c->aborted) {
    c->aborted = true;
    Logf("[Vuruz] dropped %s: too many frames before sign-in", c->address.c_str());
    c->Abort();
  }
  if (c->loggedUnreadable) return;
  c->loggedUnreadable = true;
  Logf("[Vuruz] ignored a frame from %s: %.*s", c->address.c_str(), static_cast<int>(why.size()),
       why.data());
}

bool Hub::OnFrame(const Client& c, std::string_view text, std::function<void()> resume) {
  auto at = std::chrono::steady_clock::now();
  std::optional<protocol::DecodeResult> early;
  if (c->signedIn) {
    // Acknowledgements cost the client none of its rate: a burst of queued messages is
    // answered by a burst of them. They cost a look-up unless they free a row handed over.
    early = protocol::DecodeJson(text);
    if (early->message && early->message->Type == types::kMsgAck)
      return handleMsgAck(c, *early->message, std::move(resume));
  }
  if (!c->limiter.Allow(at)) {
    // One line a second at most, however hard the client floods.
    if (at - c->lastLimitLog >= std::chrono::seconds(1)) {
      c->lastLimitLog = at;
      Logf("[Vuruz] rate limit: dropping frames from %s", c->address.c_str());
    }
    if (c->signedIn) {
      if (early && early->message) refuseOverRate(c, *early->message);
    } else if (!c->aborted) {
      // Signing in takes a handful of frames; a connection past its burst before that is a
      // flood, not a client, and is not read any further.
      c->aborted = true;
      Logf("[Vuruz] dropped %s: too many frames before sign-in", c->address.c_str());
      c->Abort();
    }
    return true;
  }
  auto decoded = early ? std::move(*early) : protocol::DecodeJson(text);
  if (!decoded.message) {
    // The frame's content is the client's; only its size goes to the log.
    Logf("[Vuruz] ignored a frame of %zu bytes from %s: not an envelope", text.size(),
         c->address.c_str());
    return true;
  }
  Message& m = *decoded.message;
  const std::string& t = m.Type;
  if (t == types::kAuth) {
    if (c->signedIn) {
      Logf("[Auth] ignored a second auth on the connection of %s", c->user.c_str());
      return true;
    }
    // Set before the sign-in runs elsewhere, so its hand-over of the queue already knows it.
    c->acksQueued = m.Status == types::kAuthAcks;
    return takeSignIn(c, m, text.size(), std::move(resume));
  }
  if (t == types::kRegister || t == types::kVerifyEmail) {
    auto msg = std::make_shared<Message>(std::move(m));
    bool taken = slowWork_.Run(
        [this, c, msg, resume] {
          guarded("a sign-in or registration", c, [&] { handleAccountRequest(c, *msg); });
          resume();
        },
        text.size());
    if (taken) return false;
    Message busy;
    busy.Type =
        std::string(msg->Type == types::kAuth ? types::kAuthResult : types::kRegisterResult);
    busy.Status = "error";
    busy.Error = "server busy, try again later";
    reply(c, busy);
    return true;
  }
  if (!c->signedIn) {
    // Once per connection: a client that floods before signing in must not flood the log.
    if (!c->loggedBeforeSignIn) {
      c->loggedBeforeSignIn = true;
      Logf("[Vuruz] ignored %s from %s before sign-in", LogSafe(t).c_str(), c->address.c_str());
    }
    return true;
  }
  // The signed-in user is the author of everything on this connection; friend answers name the
  // requester instead, whose request is checked by their handlers.
  if (t != types::kFriendAccept && t != types::kFriendReject) {
    if (!m.Sender.empty() && !SameName(m.Sender, c->user)) {
      Logf("[Vuruz] dropped %s from %s: sender %s is not the signed-in user", LogSafe(t).c_str(),
           c->user.c_str(), LogSafe(m.Sender).c_str());
      return true;
    }
    m.Sender = c->user;
  }
  m.Turn.reset();
  if (relayFast(c, m)) return true;

  auto msg = std::make_shared<Message>(std::move(m));
  bool taken = storageWork_.Run(
      [this, c, msg, resume] {
        guarded("an envelope", c, [&] { dispatch(c, *msg); });
        resume();
      },
      text.size());
  if (taken) return false;
  Logf("[Vuruz] busy: dropped %s from %s", LogSafe(msg->Type).c_str(), c->user.c_str());
  if (IsStorableRequest(msg->Type)) tellNotSent(c, *msg, "server busy, try again later");
  return true;
}

bool Hub::takeSignIn(const Client& c, Message& m, std::size_t bytes, std::function<void()> resume) {
  auto msg = std::make_shared<Message>(std::move(m));
  if (msg->Token.empty()) return !queuePasswordCheck(c, std::move(msg), bytes, std::move(resume));
  bool taken = storageWork_.Run(
      [this, c, msg, bytes, resume] {
        bool settled = true;
        guarded("a sign-in", c, [&] { settled = signInWithTicket(c, *msg); });
        if (settled) return resume();
        // Not a ticket that holds: the password decides, as without one.
        msg->Token.clear();
        if (!queuePasswordCheck(c, msg, bytes, resume)) resume();
      },
      bytes);
  if (taken) return false;
  Message busy;
  busy.Type = std::string(types::kAuthResult);
  busy.Status = "error";
  busy.Error = "server busy, try again later";
  reply(c, busy);
  return true;
}

bool Hub::queuePasswordCheck(const Client& c, std::shared_ptr<Message> msg, std::size_t bytes,
                             std::function<void()> resume) {
  Message r;
  r.Type = std::string(types::kAuthResult);
  r.Status = "error";
  r.Error = "server busy, try again later";
  if (auto wait = signInQueue_.Admit(); wait > wait.zero()) {
    // Told when to come back and let go: a crowd is not held open in a queue it would outwait.
    auto seconds = static_cast<long>(std::ceil(std::chrono::duration<double>(wait).count()));
    r.RetryAfter = std::to_string(seconds);
    Logf("[Auth] sign-in of %s from %s deferred: %zu waiting, come back in %ld s",
         LogSafe(msg->Sender).c_str(), c->address.c_str(), signInQueue_.Waiting(), seconds);
    reply(c, r);
    c->Close(close_code::kTryAgainLater, "try again later");
    return false;
  }
  bool taken = slowWork_.Run(
      [this, c, msg, resume] {
        auto start = std::chrono::steady_clock::now();
        guarded("a sign-in", c, [&] { handleAuth(c, *msg); });
        signInQueue_.Done(std::chrono::steady_clock::now() - start);
        resume();
      },
      bytes);
  if (taken) return true;
  signInQueue_.Done({});
  reply(c, r);
  return false;
}

void Hub::handleAccountRequest(const Client& c, Message& m) {
  if (m.Type == types::kRegister) return handleRegister(c, m);
  if (m.Type == types::kVerifyEmail) return handleVerifyEmail(c, m);
  handleAuth(c, m);
}

void Hub::refuseOverRate(const Client& c, const Message& m) {
  if (!IsStorableRequest(m.Type)) return;
  char why[128];
  std::snprintf(why, sizeof why, "rate limit of %g envelopes a second exceeded: %s not sent",
                config_.limits.messagesPerSecond, m.Type.c_str());
  tellNotSent(c, m, why);
}

bool Hub::relayFast(const Client& c, Message& m) {
  const std::string& t = m.Type;
  // A presence without recipient is the user's own announcement, not a relay.
  if (!IsRelayedType(t) || m.Recipient.empty() || IsGroupId(m.Recipient)) return false;
  auto friends = cache_.Friends(c->userKey);
  if (!friends) return false;
  auto it = friends->find(NameKey(m.Recipient));
  // Anything not between friends takes the checked path.
  if (it == friends->end()) return false;
  const std::string& to = it->second;
  // Relayed from here on: the body moves over instead of being copied (`t` stays valid).
  Message out = RelayedCopy(std::move(m), to);
  if (t == types::kPresence && !out.PublicKey.empty() &&
      (out.PublicKey.size() != 32 || e2ee::Fingerprint(out.PublicKey) != out.KeyFingerprint)) {
    out.PublicKey.clear();
    out.KeyFingerprint.clear();
  }
  if (t == types::kMsg) {
    relayToFriend(c, to, out);
    return true;
  }
  auto frame = encodeForRelay(out);
  if (!frame) {
    Logf("[Route] dropped %s from %s to %s: too large to relay", t.c_str(), c->user.c_str(),
         to.c_str());
    return true;
  }
  if (t == types::kCallOffer) {
    router_.Send(NameKey(to), std::move(*frame), [this, c, to](bool written) {
      if (written) return;
      Message e;
      e.Type = std::string(types::kCallError);
      e.Recipient = c->user;
      e.Error = to + " is offline";
      reply(c, e);
    });
  } else if (t == types::kKeyRequest) {
    router_.Send(NameKey(to), std::move(*frame), [this, c, to](bool written) {
      if (written) return;
      // Offline: answer with what the peer last announced, so messages to it can be sealed too.
      storageWork_.Run([this, c, to] {
        guarded("a key request", c, [&] {
          if (auto peer = storage_.FindAccount(to)) reply(c, presenceOf(*peer, c->user));
        });
      });
    });
  } else {
    router_.Send(NameKey(to), std::move(*frame));
  }
  return true;
}

void Hub::dispatch(const Client& c, Message& m) {
  const std::string& t = m.Type;
  if (t == types::kPresence) return handlePresence(c, m);
  if (t == types::kStatusUpdate) return handleStatusUpdate(c, m);
  if (t == types::kSearch) return handleSearch(c, m);
  if (t == types::kKeyRequest) return handleKeyRequest(c, m);
  if (t == types::kMsg) return handleMsg(c, m);
  if (t == types::kTyping || t == types::kCallAnswer || t == types::kCallRestart ||
      t == types::kIceCandidate || t == types::kCallEnd || t == types::kCallReject ||
      t == types::kMeshCard)
    return handleRelayOnly(c, m);
  if (t == types::kCallOffer) return handleCallOffer(c, m);
  if (t == types::kFriendRequest) return handleFriendRequest(c, m);
  if (t == types::kFriendAccept) return handleFriendAccept(c, m);
  if (t == types::kFriendReject) return handleFriendReject(c, m);
  if (t == types::kConvoCreate) return handleConvoCreate(c, m);
  if (t == types::kPstnCall) return handlePstnCall(c, m);
  Logf("[Vuruz] ignored unknown type %s from %s", LogSafe(t).c_str(), c->user.c_str());
}

void Hub::OnClosed(const Client& c) {
  c->closed = true;
  // Live messages never acknowledged go back to be queued (the client stores one id once), as
  // does what waited for the queue; the first ends before the hold lets anything go.
  for (auto& owed : c->EndAwaitingAcks()) owed(false);
  c->EndHold();
  if (!c->signedIn.exchange(false)) return;
  // A connection replaced by a newer sign-in is no longer the user's: nobody goes offline.
  if (!router_.Unbind(c->userKey, c.get())) return;
  Logf("[Vuruz] %s signed out", c->user.c_str());
  std::string user = c->user;
  if (!storageWork_.Run(
          [this, c, user] { guarded("a sign-out", c, [&] { announceOffline(user); }); }))
    Logf("[Vuruz] busy: friends of %s were not told it signed out", user.c_str());
}

void Hub::SendKeepAlives() {
  router_.ForEach([&](const Client& c) { c->Send(keepAliveFrame_); });
}

void Hub::ForgetCached(const std::string& nameOrGroupId) {
  if (IsGroupId(nameOrGroupId))
    cache_.ForgetMembers(nameOrGroupId);
  else
    cache_.ForgetFriends(NameKey(nameOrGroupId));
}

void Hub::TakenOver(const Client& older) {
  older->signedIn = false;
  Message kicked;
  kicked.Type = std::string(types::kKicked);
  kicked.Recipient = older->user;
  kicked.Body = "Signed in from another location";
  older->Send(protocol::EncodeFrame(kicked));
  older->Close(close_code::kPolicy, "signed in elsewhere");
  Logf("[Auth] %s signed in on another node; the connection from %s was kicked",
       older->user.c_str(), older->address.c_str());
}

void Hub::LostWithNode(const std::string& userKey) {
  storageWork_.Run([this, userKey] {
    auto account = storage_.FindAccount(userKey);
    if (!account) return;
    // Every node tells its own users, so each friend hears it once.
    auto friends = friendsOf(account->name);
    for (const auto& [key, friendName] : *friends) {
      if (!router_.Find(key)) continue;
      Message m;
      m.Type = std::string(types::kFriendStatus);
      m.Sender = account->name;
      m.Recipient = friendName;
      m.Status = "Offline";
      router_.Send(key, protocol::EncodeFrame(m));
    }
  });
}

void Hub::FoundAgain(const std::string& userKey) {
  storageWork_.Run([this, userKey] {
    auto account = storage_.FindAccount(userKey);
    if (!account) return;
    auto friends = friendsOf(account->name);
    for (const auto& [key, friendName] : *friends)
      if (router_.Find(key))
        router_.Send(key, protocol::EncodeFrame(presenceOf(*account, friendName)));
  });
}

void Hub::QueueGrew(const std::string& userKey) {
  if (Client c = router_.Find(userKey); c && c->ready) startDrain(c);
}

void Hub::reply(const Client& c, const Message& m) {
  c->Send(protocol::EncodeFrame(m));
}

}  // namespace velto::server
