// Chat messages, call signalling and groups that the relay path could not settle from its cache
// (a sender or recipient who is not a friend, a group). Runs on the storage runner.
//
// Non-friends learn nothing about whether a user is online: their messages are delivered or
// queued without a "delivered_offline", their typing and call signalling is not relayed, and
// their call offers get the same answer either way. Queued, their messages take a small share of
// the queue of their own, and a "not_sent" tells them when it is full.
#include <algorithm>

#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/relay_fields.hpp"
#include "server/wire/log_text.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

void Hub::handleMsg(const Client& c, Message& m) {
  if (IsGroupId(m.Recipient)) return handleGroupMsg(c, m);
  auto to = m.Recipient.empty() ? std::nullopt : storage_.FindAccount(m.Recipient);
  // No account because the store could not be asked: the sender hears it was not sent, rather
  // than nothing for a message that is gone.
  if (!to && !m.Recipient.empty() && !storage_.Available()) {
    Logf("[Route] refused msg from %s to %s: the store is unavailable", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return tellNotSent(c, m, "server unavailable, try again later");
  }
  if (!to) {
    Logf("[Route] dropped msg from %s to unknown user %s", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  Message out = RelayedCopy(m, to->name);
  if (friendName(c->user, to->name)) return relayToFriend(c, to->name, out);
  auto frame = encodeForRelay(out);
  if (!frame) {
    Logf("[Route] refused msg from %s to %s: too large to relay", c->user.c_str(),
         to->name.c_str());
    return tellNotSent(c, out, "message too large to relay");
  }
  deliverOrQueue(to->name, std::move(*frame), c, /*fromStranger=*/true);
}

void Hub::handleGroupMsg(const Client& c, Message& m) {
  auto members = membersOf(m.Recipient);
  // No members because the store could not be asked: as for a one-to-one message.
  if (members->empty() && !storage_.Available()) {
    Logf("[Route] refused group msg from %s to %s: the store is unavailable", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return tellNotSent(c, m, "server unavailable, try again later");
  }
  bool member = std::any_of(members->begin(), members->end(),
                            [&](const std::string& n) { return SameName(n, c->user); });
  if (!member) {
    Logf("[Route] dropped group msg from %s to %s: not a member", c->user.c_str(),
         LogSafe(m.Recipient).c_str());
    return;
  }
  Message out;
  out.Type = std::string(types::kConvoMsg);
  out.Sender = c->user;
  out.ConvoID = m.Recipient;
  out.Body = m.Body;
  if (protocol::IsMessageId(m.ID)) out.ID = m.ID;
  std::vector<QueueEntry> offline;
  for (const auto& name : *members) {
    if (SameName(name, c->user)) continue;
    out.Recipient = name;
    auto frame = encodeForRelay(out);
    if (!frame) {
      Logf("[Route] refused group msg from %s to %s: too large to relay", c->user.c_str(),
           out.ConvoID.c_str());
      return tellNotSent(c, m, "message too large to relay");
    }
    if (router_.IsOnline(NameKey(name)))
      deliverOrQueue(name, std::move(*frame));
    else
      offline.push_back(QueueEntry{name, std::move(*frame)});
  }
  // Members who are away get it in one transaction.
  if (!offline.empty()) queue(std::move(offline), {});
}

void Hub::handleRelayOnly(const Client& c, Message& m) {
  // Typing notices and call signalling are worthless later: never queued.
  if (m.Recipient.empty()) return;
  auto to = friendName(c->user, m.Recipient);
  if (!to) return;
  if (auto frame = encodeForRelay(RelayedCopy(m, *to)))
    router_.Send(NameKey(*to), std::move(*frame));
}

void Hub::handleCallOffer(const Client& c, Message& m) {
  auto to = m.Recipient.empty() ? std::nullopt : friendName(c->user, m.Recipient);
  auto fail = [this, c](std::string why) {
    Message e;
    e.Type = std::string(types::kCallError);
    e.Recipient = c->user;
    e.Error = std::move(why);
    reply(c, e);
  };
  if (!to) return fail("Only contacts can be called");
  auto frame = encodeForRelay(RelayedCopy(m, *to));
  if (!frame) return fail("The call offer is too large");
  router_.Send(NameKey(*to), std::move(*frame), [fail, name = *to](bool written) {
    if (!written) fail(name + " is offline");
  });
}

void Hub::handleConvoCreate(const Client& c, Message& m) {
  auto refuse = [&](const char* why) {
    Logf("[Groups] refused a group from %s: %s", c->user.c_str(), why);
  };
  // Checked before anything is looked up, however long the list.
  if (m.Members.size() + 1 > config_.limits.maxGroupMembers) return refuse("too many members");
  if (!IsGroupIdOf(m.ConvoID, c->user)) return refuse("malformed convo_id");
  long nameLength = Utf8Length(m.ConvoName);
  if (nameLength < 1 || nameLength > 100) return refuse("name must be 1 to 100 characters");
  std::size_t maxGroups = config_.limits.maxGroupsPerUser;
  if (storage_.CountGroupsOf(c->user) >= maxGroups) return refuse("in too many groups");
  if (storage_.FindGroup(m.ConvoID)) return refuse("convo_id already in use");

  std::vector<std::string> members;
  for (const auto& wanted : m.Members) {
    auto name = friendName(c->user, wanted);
    if (!name) {
      Logf("[Groups] left %s out of a group of %s: not a friend", LogSafe(wanted).c_str(),
           c->user.c_str());
      continue;
    }
    if (std::find(members.begin(), members.end(), *name) != members.end()) continue;
    if (storage_.CountGroupsOf(*name) >= maxGroups) {
      Logf("[Groups] left %s out of a group of %s: in too many groups", name->c_str(),
           c->user.c_str());
      continue;
    }
    members.push_back(*name);
  }
  if (members.empty()) return refuse("no member is a friend");

  Group group{m.ConvoID, m.ConvoName};
  if (!storage_.CreateGroup(group, c->user, members)) return refuse("could not store it");
  Logf("[Groups] %s created %s with %zu member(s)", c->user.c_str(), group.id.c_str(),
       members.size());
  members.push_back(c->user);
  cache_.ForgetMembers(group.id);
  router_.Changed(group.id);
  Message created;
  created.Type = std::string(types::kConvoCreated);
  created.Sender = c->user;
  created.ConvoID = group.id;
  created.ConvoName = group.name;
  for (const auto& name : members) {
    created.Recipient = name;
    deliverOrQueue(name, protocol::EncodeFrame(created));
  }
}

void Hub::handlePstnCall(const Client& c, Message& m) {
  Message e;
  e.Type = std::string(types::kCallError);
  e.Recipient = c->user;
  e.Error = "Telephone calls are not available on this server";
  reply(c, e);
}

}  // namespace velto::server
