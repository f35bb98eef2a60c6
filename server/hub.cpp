/*
 * Each incoming text passes a rate limiter, is decoded, and then goes one of two ways:
 * registration, verification and sign-in become tasks on the slow-work runner, while other types
 * need a signed-in connection and are dispatched at once with mu_ held. The slow tasks lock mu_
 * themselves, so they are started after it is released. A connection enters the router at sign-in
 * and leaves it in OnClosed; isOnline, deliver and the keep-alives go by that router. An envelope
 * for an offline user is dropped or queued in storage, depending on which delivery method its
 * handler picks.
 */
#include "server/hub.hpp"

#include <ctime>

#include "common/log.hpp"
#include "server/log_text.hpp"
#include "server/validation.hpp"

namespace velto::server {

Hub::Hub(const ServerConfig& config, Storage& storage, Mailer& mailer, TaskRunner& slowWork,
         TurnIssuer turn)
    : config_(config),
      storage_(storage),
      mailer_(mailer),
      slowWork_(slowWork),
      turn_(std::move(turn)),
      hasher_(config.passwordHash),
      nameThrottle_(config.throttle.maxFailuresPerName, config.throttle.windowSeconds),
      addressThrottle_(config.throttle.maxFailuresPerAddress, config.throttle.windowSeconds) {
  // The keep-alive is the same for everyone, so it is encoded once here and the finished frame is
  // reused on each round.
  Message keepAlive;
  keepAlive.Type = std::string(kKeepAliveType);
  keepAliveFrame_ = protocol::EncodeFrame(keepAlive);
}

std::int64_t Hub::now() const {
  return static_cast<std::int64_t>(std::time(nullptr));
}

Client Hub::Attach(std::shared_ptr<Session> session) {
  // The address is read before the call below because that call moves the session away, and the
  // order in which arguments are evaluated is not fixed.
  std::string address = session->RemoteAddress();
  return std::make_shared<ClientState>(std::move(session), std::move(address),
                                       config_.limits.messagesPerSecond,
                                       config_.limits.messageBurst);
}

void Hub::OnUnreadable(const Client& c, std::string_view why) {
  Logf("[Vuruz] ignored a frame from %s: %.*s", c->address.c_str(), static_cast<int>(why.size()),
       why.data());
}

void Hub::OnFrame(const Client& c, std::string_view text) {
  auto at = std::chrono::steady_clock::now();
  // The limiter comes before decoding, so a dropped frame costs neither a JSON parse nor the hub's
  // lock.
  if (!c->limiter.Allow(at)) {
    // One line a second at most, however hard the client floods.
    if (at - c->lastLimitLog >= std::chrono::seconds(1)) {
      c->lastLimitLog = at;
      Logf("[Vuruz] rate limit: dropping frames from %s", c->address.c_str());
    }
    return;
  }
  auto decoded = protocol::DecodeJson(text);
  if (!decoded.message) {
    // The frame's content is the client's; only its size goes to the log.
    Logf("[Vuruz] ignored a frame of %zu bytes from %s: not an envelope", text.size(),
         c->address.c_str());
    return;
  }
  std::function<void()> slow;
  {
    std::lock_guard lock(mu_);
    // The connection may have closed while this frame waited for the lock; nothing is started for
    // it then.
    if (c->closed) return;
    Message& m = *decoded.message;
    const std::string& t = m.Type;
    if (t == "register" || t == "verify_email" || t == "auth") {
      if (c->busy) {
        Logf("[Vuruz] ignored %s from %s: the previous request is still being worked on", t.c_str(),
             c->address.c_str());
        return;
      }
      // Set under the lock and cleared by the handler when it finishes, so a connection has one
      // slow request in progress at a time.
      c->busy = true;
      // The task outlives this call, so it owns the message. It is held by shared_ptr because
      // std::function needs a copyable callable; capturing c keeps the client state alive too.
      auto msg = std::make_shared<Message>(std::move(m));
      if (msg->Type == "register")
        slow = [this, c, msg] { handleRegister(c, *msg); };
      else if (msg->Type == "verify_email")
        slow = [this, c, msg] { handleVerifyEmail(c, *msg); };
      else
        slow = [this, c, msg] { handleAuth(c, *msg); };
    } else if (!c->signedIn) {
      Logf("[Vuruz] ignored %s from %s before sign-in", LogSafe(t).c_str(), c->address.c_str());
      return;
    } else {
      dispatch(c, m);
    }
  }
  if (slow && !slowWork_.Run(slow)) {
    Message busy;
    busy.Type = decoded.message->Type == "auth" ? "auth_result" : "register_result";
    busy.Status = "error";
    busy.Error = "server busy, try again later";
    std::lock_guard lock(mu_);
    c->busy = false;
    reply(c, busy);
  }
}

// Runs with mu_ held, for signed-in connections. A sender that is left empty is filled in, a
// differing one drops the envelope, and a matching one is rewritten to the stored spelling, so
// handlers can relay m as it is.
void Hub::dispatch(const Client& c, Message& m) {
  const std::string& t = m.Type;
  // The signed-in user is the author of everything on this connection; friend answers name the
  // requester instead, whose request is checked by their handlers.
  bool namesRequester = t == "friend_accept" || t == "friend_reject";
  if (!namesRequester) {
    if (!m.Sender.empty() && !SameName(m.Sender, c->user)) {
      Logf("[Vuruz] dropped %s from %s: sender %s is not the signed-in user", LogSafe(t).c_str(),
           c->user.c_str(), LogSafe(m.Sender).c_str());
      return;
    }
    m.Sender = c->user;
  }
  // TURN settings are issued by the server in the sign-in answer; a client's own must not be
  // relayed to others.
  m.Turn.reset();

  if (t == "presence") return handlePresence(c, m);
  if (t == "status_update") return handleStatusUpdate(c, m);
  if (t == "search") return handleSearch(c, m);
  if (t == "key_request") return handleKeyRequest(c, m);
  if (t == "msg") return handleMsg(c, m);
  if (t == "typing" || t == "call_answer" || t == "ice_candidate" || t == "call_end" ||
      t == "call_reject")
    return handleRelayOnly(c, m);
  if (t == "call_offer") return handleCallOffer(c, m);
  if (t == "friend_request") return handleFriendRequest(c, m);
  if (t == "friend_accept") return handleFriendAccept(c, m);
  if (t == "friend_reject") return handleFriendReject(c, m);
  if (t == "convo_create") return handleConvoCreate(c, m);
  if (t == "pstn_call") return handlePstnCall(c, m);
  Logf("[Vuruz] ignored unknown type %s from %s", LogSafe(t).c_str(), c->user.c_str());
}

// Friends are told "Offline" only when this connection was signed in and still held the user's
// place in the router. Marking it closed comes first, so that a sign-in still being worked on
// gives up in completeSignIn.
void Hub::OnClosed(const Client& c) {
  std::lock_guard lock(mu_);
  c->closed = true;
  if (!c->signedIn) return;
  c->signedIn = false;
  // A connection replaced by a newer sign-in is no longer the user's: nobody goes offline.
  if (!router_.Unbind(c->userKey, c.get())) return;
  Logf("[Vuruz] %s signed out", c->user.c_str());
  std::string user = c->user;
  toOnlineFriends(user, [&](const std::string& friendName) {
    Message m;
    m.Type = "friend_status";
    m.Sender = user;
    m.Recipient = friendName;
    m.Status = "Offline";
    return m;
  });
}

void Hub::SendKeepAlives() {
  std::lock_guard lock(mu_);
  router_.ForEach([&](const Client& c) { c->Send(keepAliveFrame_); });
}

void Hub::CloseAll(std::uint16_t code, const std::string& reason) {
  std::lock_guard lock(mu_);
  router_.ForEach([&](const Client& c) {
    // The client state does not keep its session alive; one that is already gone is skipped.
    if (auto s = c->session.lock()) s->Close(code, reason);
  });
}

void Hub::reply(const Client& c, Message m) {
  c->Send(protocol::EncodeFrame(m));
}

bool Hub::isOnline(const std::string& name) const {
  return router_.Find(NameKey(name)) != nullptr;
}

// Returns false when the user has no signed-in connection. True means the frame was handed to the
// connection, not that it was written.
bool Hub::deliver(const std::string& name, const Message& m) {
  Client to = router_.Find(NameKey(name));
  if (!to) return false;
  to->Send(protocol::EncodeFrame(m));
  return true;
}

void Hub::deliverOrQueue(const std::string& name, const Message& m) {
  if (deliver(name, m)) return;
  std::size_t dropped = 0;
  // A result of 0 means nothing was stored. Otherwise dropped tells how many older envelopes made
  // room for this one.
  if (storage_.Enqueue(name, protocol::EncodeFrame(m), config_.limits.offlineQueuePerUser,
                       dropped) == 0) {
    Logf("[Queue] could not queue %s for %s", m.Type.c_str(), name.c_str());
    return;
  }
  if (dropped) dropOldLog(name, dropped);
}

void Hub::dropOldLog(const std::string& name, std::size_t dropped) {
  Logf("[Queue] queue of %s is full: dropped the %zu oldest envelope(s)", name.c_str(), dropped);
}

}  // namespace velto::server
