// Friend requests and their answers. Runs on the storage runner.
#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "server/relay/hub.hpp"
#include "server/wire/log_text.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

// Ends without a reply on each early exit: an unknown name is only logged. From the look-up on,
// the name used is the account's own spelling, not the client's.
void Hub::handleFriendRequest(const Client& c, Message& m) {
  auto to = m.Recipient.empty() ? std::nullopt : storage_.FindAccount(m.Recipient);
  if (!to) {
    Logf("[Friends] dropped a request from %s to unknown user %s", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  // Asking oneself or an existing friend stores nothing and sends nothing.
  if (SameName(to->name, c->user) || friendName(c->user, to->name)) return;
  // Stored and sent while the recipient is not half-way through a sign-in.
  std::lock_guard gate(requestGateOf(NameKey(to->name)));
  // A repeated request is neither stored twice nor shown twice.
  if (!storage_.AddFriendRequest(c->user, to->name)) return;
  Logf("[Friends] %s asked %s", c->user.c_str(), to->name.c_str());
  Message r;
  r.Type = std::string(types::kFriendRequest);
  r.Sender = c->user;
  r.Recipient = to->name;
  // Stored as a request already: an offline user finds it among the pending requests.
  router_.Send(NameKey(to->name), protocol::EncodeFrame(r));
}

// Here m.Sender names the user who asked, and the connection's own user is the one accepting.
void Hub::handleFriendAccept(const Client& c, Message& m) {
  auto requester = m.Sender.empty() ? std::nullopt : storage_.FindAccount(m.Sender);
  // The stored request is what permits the friendship; without this check a client could befriend
  // anyone just by naming them.
  if (!requester || !storage_.HasFriendRequest(requester->name, c->user)) {
    Logf("[Friends] dropped an accept from %s: no request from %s", c->user.c_str(),
         LogSafe(m.Sender).c_str());
    return;
  }
  // The cache and the router hear of the friendship only once storage has it.
  if (!storage_.AddFriendship(requester->name, c->user)) return;
  // Each user's set has its own entry, so both directions are added; the key is for matching, the
  // last argument is the spelling shown.
  cache_.AddFriend(c->userKey, NameKey(requester->name), requester->name);
  cache_.AddFriend(NameKey(requester->name), c->userKey, c->user);
  router_.Changed(requester->name);
  router_.Changed(c->user);
  Logf("[Friends] %s accepted %s", c->user.c_str(), requester->name.c_str());
  Message accepted;
  accepted.Type = std::string(types::kFriendAccepted);
  accepted.Sender = c->user;
  accepted.Recipient = requester->name;
  // Unlike a request, which waits among the pending ones, the acceptance goes to the offline queue
  // when the requester is away.
  deliverOrQueue(requester->name, protocol::EncodeFrame(accepted));
  // Both sides get the other's presence and public key at once, the requester only while online,
  // as presence is not queued.
  reply(c, presenceOf(*requester, c->user));
  if (auto me = storage_.FindAccount(c->user); me && router_.IsOnline(NameKey(requester->name)))
    router_.Send(NameKey(requester->name), protocol::EncodeFrame(presenceOf(*me, requester->name)));
}

void Hub::handleFriendReject(const Client& c, Message& m) {
  auto requester = m.Sender.empty() ? std::nullopt : storage_.FindAccount(m.Sender);
  if (!requester || !storage_.HasFriendRequest(requester->name, c->user)) {
    Logf("[Friends] dropped a reject from %s: no request from %s", c->user.c_str(),
         LogSafe(m.Sender).c_str());
    return;
  }
  // The requester is sent nothing about the refusal.
  storage_.DeleteFriendRequest(requester->name, c->user);
  Logf("[Friends] %s declined %s", c->user.c_str(), requester->name.c_str());
}

}  // namespace velto::server
