// Chat messages, call signalling and groups. Called with the hub's lock held.
#include <algorithm>

#include "common/log.hpp"
#include "server/hub.hpp"
#include "server/log_text.hpp"
#include "server/validation.hpp"

namespace velto::server {

// Group ids branch off first, since they are not account names. For a single user the message is
// delivered live or queued, and only the queued case is reported back to the sender.
void Hub::handleMsg(const Client& c, Message& m) {
  if (IsGroupId(m.Recipient)) return handleGroupMsg(c, m);
  auto to = m.Recipient.empty() ? std::nullopt : storage_.FindAccount(m.Recipient);
  if (!to) {
    Logf("[Route] dropped msg from %s to unknown user %s", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  m.Recipient = to->name;
  if (deliver(to->name, m)) return;
  std::size_t dropped = 0;
  if (storage_.Enqueue(to->name, protocol::EncodeFrame(m), config_.limits.offlineQueuePerUser,
                       dropped) == 0) {
    Logf("[Queue] could not queue msg from %s for %s", c->user.c_str(), to->name.c_str());
    return;
  }
  if (dropped) dropOldLog(to->name, dropped);
  // The status names the absent user as its sender, so the client can tell which conversation it
  // belongs to.
  Message status;
  status.Type = "msg_status";
  status.Sender = to->name;
  status.Recipient = c->user;
  status.Body = "delivered_offline";
  reply(c, status);
}

void Hub::handleGroupMsg(const Client& c, Message& m) {
  // An unknown group gives an empty member list, so the membership test fails for it too. That is
  // why group can be used without a check further down.
  auto group = storage_.FindGroup(m.Recipient);
  auto members = group ? storage_.GroupMembers(group->id) : std::vector<std::string>{};
  bool member = std::any_of(members.begin(), members.end(),
                            [&](const std::string& n) { return SameName(n, c->user); });
  if (!member) {
    Logf("[Route] dropped group msg from %s to %s: not a member", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  // A fresh envelope carries over just the body; other fields the client set do not reach the
  // members. One message is reused, with the recipient changed for each copy.
  Message out;
  out.Type = "convo_msg";
  out.Sender = c->user;
  out.ConvoID = group->id;
  out.Body = m.Body;
  for (const auto& name : members) {
    if (SameName(name, c->user)) continue;
    out.Recipient = name;
    deliverOrQueue(name, out);
  }
}

void Hub::handleRelayOnly(const Client& c, Message& m) {
  // Typing notices and call signalling are worthless later: never queued.
  if (m.Recipient.empty()) return;
  deliver(m.Recipient, m);
}

// Tries the live connection first and looks the account up only to word the error. A known user
// appears in the stored spelling, an unknown one as typed, and both are reported as offline.
void Hub::handleCallOffer(const Client& c, Message& m) {
  if (!m.Recipient.empty() && deliver(m.Recipient, m)) return;
  Message e;
  e.Type = "call_error";
  e.Recipient = c->user;
  auto to = m.Recipient.empty() ? std::nullopt : storage_.FindAccount(m.Recipient);
  e.Error = (to ? to->name : m.Recipient) + " is offline";
  reply(c, e);
}

// All checks come before CreateGroup, so a refused request leaves nothing behind. Refusals go to
// the log only; the client sees success as a convo_created envelope and otherwise hears nothing.
void Hub::handleConvoCreate(const Client& c, Message& m) {
  auto refuse = [&](const char* why) {
    Logf("[Groups] refused a group from %s: %s", c->user.c_str(), why);
  };
  if (!IsGroupIdOf(m.ConvoID, c->user)) return refuse("malformed convo_id");
  long nameLength = Utf8Length(m.ConvoName);
  if (nameLength < 1 || nameLength > 100) return refuse("name must be 1 to 100 characters");
  if (storage_.FindGroup(m.ConvoID)) return refuse("convo_id already in use");

  std::vector<std::string> members;
  // Unknown names, the creator and non-friends are skipped rather than failing the whole group.
  // Duplicates are found by the stored name, so two spellings of one account count once.
  for (const auto& wanted : m.Members) {
    auto account = storage_.FindAccount(wanted);
    if (!account || SameName(account->name, c->user)) continue;
    if (!storage_.AreFriends(c->user, account->name)) {
      Logf("[Groups] left %s out of a group of %s: not a friend", account->name.c_str(),
           c->user.c_str());
      continue;
    }
    if (std::find(members.begin(), members.end(), account->name) == members.end())
      members.push_back(account->name);
  }
  if (members.empty()) return refuse("no member is a friend");
  // The creator is not in the list yet, hence the + 1: with a limit of 50, 49 friends fit and 50
  // are refused.
  if (members.size() + 1 > config_.limits.maxGroupMembers) return refuse("too many members");

  Group group{m.ConvoID, m.ConvoName};
  if (!storage_.CreateGroup(group, c->user, members)) return refuse("could not store it");
  Logf("[Groups] %s created %s with %zu member(s)", c->user.c_str(), group.id.c_str(),
       members.size());
  // CreateGroup takes the creator separately, so the name joins the list only now, to get the same
  // convo_created as the others.
  members.push_back(c->user);
  Message created;
  created.Type = "convo_created";
  created.Sender = c->user;
  created.ConvoID = group.id;
  created.ConvoName = group.name;
  for (const auto& name : members) {
    created.Recipient = name;
    deliverOrQueue(name, created);
  }
}

// Answers at once, whatever the request holds, so the caller's client is not left waiting.
void Hub::handlePstnCall(const Client& c, Message& m) {
  Message e;
  e.Type = "call_error";
  e.Recipient = c->user;
  e.Error = "Telephone calls are not available on this server";
  reply(c, e);
}

}  // namespace velto::server
