// Friend requests and their answers. Called with the hub's lock held.
#include "common/log.hpp"
#include "server/hub.hpp"
#include "server/log_text.hpp"
#include "server/validation.hpp"

namespace velto::server {

// The request is stored under the account's own spelling of the name, not the one the client
// typed. An unknown recipient is only logged; the sender gets no answer.
void Hub::handleFriendRequest(const Client& c, Message& m) {
  auto to = m.Recipient.empty() ? std::nullopt : storage_.FindAccount(m.Recipient);
  if (!to) {
    Logf("[Friends] dropped a request from %s to unknown user %s", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  if (SameName(to->name, c->user) || storage_.AreFriends(c->user, to->name)) return;
  // A repeated request is neither stored twice nor shown twice.
  if (!storage_.AddFriendRequest(c->user, to->name)) return;
  Logf("[Friends] %s asked %s", c->user.c_str(), to->name.c_str());
  Message r;
  r.Type = "friend_request";
  r.Sender = c->user;
  r.Recipient = to->name;
  // Not queued when the recipient is offline: the stored request reaches them in the
  // pending_requests list at their next sign-in.
  deliver(to->name, r);
}

// Here m.Sender names the requester and dispatch has not checked it, so the stored request is the
// proof that this user was asked.
void Hub::handleFriendAccept(const Client& c, Message& m) {
  auto requester = m.Sender.empty() ? std::nullopt : storage_.FindAccount(m.Sender);
  if (!requester || !storage_.HasFriendRequest(requester->name, c->user)) {
    Logf("[Friends] dropped an accept from %s: no request from %s", c->user.c_str(),
         LogSafe(m.Sender).c_str());
    return;
  }
  if (!storage_.AddFriendship(requester->name, c->user)) return;
  Logf("[Friends] %s accepted %s", c->user.c_str(), requester->name.c_str());
  Message accepted;
  accepted.Type = "friend_accepted";
  accepted.Sender = c->user;
  accepted.Recipient = requester->name;
  // The acceptance is queued if need be, but presence is sent live only: at sign-in the requester
  // gets the presence of each friend anyway.
  deliverOrQueue(requester->name, accepted);
  reply(c, presenceOf(*requester, c->user));
  if (auto me = storage_.FindAccount(c->user); me && isOnline(requester->name))
    deliver(requester->name, presenceOf(*me, requester->name));
}

// Removes the request without telling the requester; the decline shows up only in the log.
void Hub::handleFriendReject(const Client& c, Message& m) {
  auto requester = m.Sender.empty() ? std::nullopt : storage_.FindAccount(m.Sender);
  if (!requester || !storage_.HasFriendRequest(requester->name, c->user)) {
    Logf("[Friends] dropped a reject from %s: no request from %s", c->user.c_str(),
         LogSafe(m.Sender).c_str());
    return;
  }
  storage_.DeleteFriendRequest(requester->name, c->user);
  Logf("[Friends] %s declined %s", c->user.c_str(), requester->name.c_str());
}

}  // namespace velto::server
