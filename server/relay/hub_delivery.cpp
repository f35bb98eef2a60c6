// Delivery: what relaying knows without storage, writing to signed-in users, the offline queue
// and handing it over at sign-in one envelope at a time.
#include <exception>

#include "common/log.hpp"
#include "protocol/envelope_types.hpp"
#include "protocol/frame_limit.hpp"
#include "protocol/message_id.hpp"
#include "server/relay/hub.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace types = protocol::types;

namespace {
// Queued envelopes read from storage at a time while handing a queue over.
constexpr std::size_t kDrainBatch = 64;

// Queue work for one user runs in one lane, so envelopes are stored and handed over in order.
std::size_t laneOf(const std::string& name) {
  return std::hash<std::string>{}(NameKey(name));
}

// The id of a queued chat message, for the statuses about it; empty for anything else.
std::string messageIdOf(const std::string& frame) {
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message || decoded.message->Type != types::kMsg) return {};
  return protocol::IsMessageId(decoded.message->ID) ? decoded.message->ID : std::string();
}

// Who sent a queued one-to-one message with an id (set by the server when it was relayed); empty
// for anything else.
std::string senderOfMessage(const std::string& frame) {
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message || decoded.message->Type != types::kMsg) return {};
  if (!protocol::IsMessageId(decoded.message->ID)) return {};
  return decoded.message->Sender;
}

// The id a client acknowledges a queued one-to-one or group message by; empty for anything
// else, which leaves the queue once it is written.
std::string ackableIdOf(const std::string& frame) {
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message) return {};
  const auto& m = *decoded.message;
  if (m.Type != types::kMsg && m.Type != types::kConvoMsg) return {};
  return protocol::IsMessageId(m.ID) ? m.ID : std::string();
}
}  // namespace

std::shared_ptr<const FriendSet> Hub::friendsOf(const std::string& name) {
  std::string key = NameKey(name);
  if (auto cached = cache_.Friends(key)) return cached;
  auto ticket = cache_.FriendsTicket(key);
  FriendSet friends;
  for (auto& f : storage_.FriendsOf(name)) {
    std::string k = NameKey(f);
    friends.emplace(std::move(k), std::move(f));
  }
  cache_.PutFriends(key, friends, ticket);
  return std::make_shared<const FriendSet>(std::move(friends));
}

std::shared_ptr<const MemberList> Hub::membersOf(const std::string& groupId) {
  if (auto cached = cache_.Members(groupId)) return cached;
  auto ticket = cache_.MembersTicket(groupId);
  MemberList members = storage_.GroupMembers(groupId);
  if (!members.empty()) cache_.PutMembers(groupId, members, ticket);
  return std::make_shared<const MemberList>(std::move(members));
}

std::optional<std::string> Hub::friendName(const std::string& user, const std::string& other) {
  auto friends = friendsOf(user);
  auto it = friends->find(NameKey(other));
  if (it == friends->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Hub::encodeForRelay(const Message& m) const {
  std::string frame = protocol::EncodeFrame(m);
  if (frame.size() > protocol::kMaxFrameBytes) return std::nullopt;
  return frame;
}

void Hub::relayToFriend(const Client& c, const std::string& friendName, const Message& out) {
  auto frame = encodeForRelay(out);
  if (!frame) {
    Logf("[Route] refused %s from %s to %s: too large to relay", out.Type.c_str(), c->user.c_str(),
         friendName.c_str());
    tellNotSent(c, out, "message too large to relay");
    return;
  }
  deliverOrQueue(friendName, std::move(*frame), c, false, out.ID);
}

void Hub::deliverOrQueue(const std::string& name, std::string frame, const Client& sender,
                         bool fromStranger, const std::string& messageId) {
  std::string key = NameKey(name);
  if (sender && !fromStranger && protocol::IsMessageId(messageId))
    return deliverAndTell(name, std::move(frame), sender, messageId);
  // A connection that is closing, dropped or broken gets it next time. The frame comes back
  // only then: no copy of it is kept (and freed on the recipient's thread) for the usual case.
  auto queueUnsent = [this, name, sender, fromStranger](std::string unsent) {
    queueLater(QueueEntry{name, std::move(unsent), fromStranger}, sender);
  };
  // The usual case, a recipient signed in on this node, takes one look-up.
  if (Client here = router_.Find(key))
    return here->DeliverOrGiveBack(std::move(frame), queueUnsent);
  if (!router_.IsOnline(key)) {
    // Off the io thread already when called from a handler; from the relay path, hop there.
    return queueLater(QueueEntry{name, std::move(frame), fromStranger}, sender);
  }
  router_.SendOrGiveBack(key, std::move(frame), std::move(queueUnsent));
}

void Hub::deliverAndTell(const std::string& name, std::string frame, const Client& sender,
                         const std::string& messageId) {
  std::string key = NameKey(name);
  // The sender hears "delivered" once it is written here, or the node that holds the
  // recipient says so; a recipient that acknowledges has it "written" only on its
  // acknowledgement (see ClientState::TakeAwaitingAck). Otherwise it is queued, which needs the
  // frame back, so a copy is kept.
  auto copy = std::make_shared<std::string>(frame);
  auto done = [this, name, sender, copy, messageId](bool written) {
    if (written) return tellDelivered(sender, name, messageId);
    queueLater(QueueEntry{name, std::move(*copy)}, sender);
  };
  if (Client here = router_.Find(key)) return here->Deliver(std::move(frame), std::move(done));
  if (!router_.IsOnline(key)) return queueLater(QueueEntry{name, std::move(frame)}, sender);
  router_.Send(key, std::move(frame), std::move(done));
}

void Hub::tellDelivered(const Client& sender, const std::string& to, const std::string& messageId) {
  Message status;
  status.Type = std::string(types::kMsgStatus);
  status.Sender = to;
  status.Recipient = sender->user;
  status.Body = "delivered";
  status.ID = messageId;
  reply(sender, status);
}

void Hub::tellDeliveredTo(const std::string& senderName, const std::string& to,
                          const std::string& messageId) {
  // A sender signed out since is owed nothing.
  std::string key = NameKey(senderName);
  if (!router_.IsOnline(key)) return;
  Message status;
  status.Type = std::string(types::kMsgStatus);
  status.Sender = to;
  status.Recipient = senderName;
  status.Body = "delivered";
  status.ID = messageId;
  router_.Send(key, protocol::EncodeFrame(status));
}

void Hub::queueLater(QueueEntry entry, Client sender) {
  std::size_t bytes = entry.frame.size();
  auto shared = std::make_shared<QueueEntry>(std::move(entry));
  if (storageWork_.Run([this, shared, sender] { queue({std::move(*shared)}, {sender}); }, bytes,
                       laneOf(shared->name)))
    return;
  Logf("[Queue] busy: could not queue an envelope for %s", shared->name.c_str());
  if (sender) {
    Message m;
    m.Type = std::string(types::kMsg);
    m.Recipient = shared->name;
    m.ID = messageIdOf(shared->frame);
    tellNotSent(sender, m, "server busy, try again later");
  }
}

void Hub::queue(std::vector<QueueEntry> entries, std::vector<Client> senders) {
  QueueLimits limits{config_.limits.offlineQueuePerUser, config_.limits.offlineQueueBytesPerUser,
                     config_.limits.strangerQueuePerUser, config_.limits.strangerQueueBytesPerUser,
                     config_.limits.strangerQueuePerSender};
  for (std::size_t i = 0; i < entries.size() && i < senders.size(); ++i)
    if (entries[i].fromStranger && senders[i]) entries[i].sender = NameKey(senders[i]->user);
  auto results = storage_.Enqueue(entries, limits);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    const bool fromStranger = entries[i].fromStranger;
    const Client& sender = i < senders.size() ? senders[i] : nullptr;
    bool stored = i < results.size() && results[i].id != 0;
    if (!stored && fromStranger && !results.empty())
      Logf("[Queue] no room for %s's envelope for %s among the strangers' envelopes",
           sender ? sender->user.c_str() : "a stranger", name.c_str());
    else if (!stored)
      Logf("[Queue] could not queue an envelope for %s", name.c_str());
    // Strangers learn nothing of a user's being online: they hear only of what was not kept.
    if (sender && (!stored || !fromStranger))
      tellDelivery(sender, name, stored, fromStranger, messageIdOf(entries[i].frame));
    if (i < results.size() && !results[i].droppedFrames.empty()) {
      Logf("[Queue] queue of %s is full: dropped the %zu oldest envelope(s)", name.c_str(),
           results[i].droppedFrames.size());
      tellDropped(name, results[i].droppedFrames);
    }
  }
  // A user may have signed in while these were being stored: hand them over now, here or on
  // the node that has the user.
  for (const auto& e : entries) {
    std::string key = NameKey(e.name);
    if (Client online = router_.Find(key)) {
      if (online->ready) startDrain(online);
    } else {
      router_.Queued(key);
    }
  }
}

void Hub::tellDelivery(const Client& sender, const std::string& to, bool stored, bool fromStranger,
                       const std::string& messageId) {
  Message status;
  status.Type = std::string(types::kMsgStatus);
  status.Sender = to;
  status.Recipient = sender->user;
  status.ID = messageId;
  if (stored) {
    status.Body = "delivered_offline";
  } else {
    status.Status = "error";
    status.Body = "not_sent";
    status.Error = fromStranger
                       ? to + " takes no more messages from people outside their contacts for now"
                       : "the message could not be stored for " + to;
  }
  reply(sender, status);
}

void Hub::tellDropped(const std::string& owner, const std::vector<std::string>& frames) {
  for (const auto& frame : frames) {
    auto decoded = protocol::DecodeJson(frame);
    if (!decoded.message || decoded.message->Type != types::kMsg) continue;
    Client author = router_.Find(NameKey(decoded.message->Sender));
    if (!author) continue;
    Message m;
    m.Type = std::string(types::kMsgStatus);
    m.Sender = owner;
    m.Recipient = author->user;
    m.Status = "error";
    m.Body = "not_sent";
    m.Error = "the offline queue of " + owner + " is full: an older message was dropped";
    if (protocol::IsMessageId(decoded.message->ID)) m.ID = decoded.message->ID;
    reply(author, m);
  }
}

void Hub::tellNotSent(const Client& c, const Message& m, const std::string& why) {
  Message status;
  status.Type = std::string(types::kMsgStatus);
  if (m.Type == types::kConvoCreate)
    status.Sender = m.ConvoID;
  else if (m.Type == types::kFriendAccept)
    status.Sender = m.Sender;
  else
    status.Sender = m.Recipient;
  status.Recipient = c->user;
  status.Status = "error";
  status.Body = "not_sent";
  status.Error = why;
  if (m.Type == types::kMsg && protocol::IsMessageId(m.ID)) status.ID = m.ID;
  reply(c, status);
}

void Hub::startDrain(const Client& c) {
  {
    std::lock_guard lock(c->drain.mu);
    if (c->drain.running) {
      c->drain.again = true;
      return;
    }
    c->drain.running = true;
    c->drain.cursor = 0;
  }
  if (!storageWork_.Run([this, c] { drainBatch(c); }, 0, laneOf(c->user))) stopDrain(c);
}

void Hub::stopDrain(const Client& c) {
  {
    std::lock_guard lock(c->drain.mu);
    c->drain.running = false;
  }
  // Whatever waited for the queue goes out now rather than never.
  c->EndHold();
}

void Hub::drainBatch(const Client& c) {
  std::int64_t after = 0;
  {
    std::lock_guard lock(c->drain.mu);
    after = c->drain.cursor;
    c->drain.again = false;
  }
  auto batch = std::make_shared<std::vector<QueuedFrame>>(
      c->closed ? std::vector<QueuedFrame>{} : storage_.QueuedFor(c->user, after, kDrainBatch));
  if (batch->empty()) {
    {
      std::unique_lock lock(c->drain.mu);
      if (!c->drain.again || c->closed) {
        c->drain.running = false;
        lock.unlock();
        // Handed over: what was sent live meanwhile follows it.
        c->EndHold();
        return;
      }
      c->drain.cursor = 0;
    }
    if (!storageWork_.Run([this, c] { drainBatch(c); }, 0, laneOf(c->user))) stopDrain(c);
    return;
  }
  drainNext(c, std::move(batch), 0);
}

void Hub::drainNext(const Client& c, std::shared_ptr<std::vector<QueuedFrame>> batch,
                    std::size_t i) {
  if (i == batch->size()) return drainBatch(c);
  if (c->HoldOverdue()) c->EndHold();
  const QueuedFrame& q = (*batch)[i];
  bool handedBefore = false;
  {
    std::lock_guard lock(c->drain.mu);
    c->drain.cursor = q.id;
    handedBefore = c->drain.unackedIds.contains(q.id);
  }
  // Written in an earlier pass and waiting for its acknowledgement.
  if (handedBefore) return drainNext(c, std::move(batch), i + 1);
  if (c->WasRelayed(q.frame)) {
    // Written live already; its sender queued it as well, not having heard so in time.
    storage_.DeleteQueued(q.id);
    return drainNext(c, std::move(batch), i + 1);
  }
  // A client that acknowledges gets to say it holds a message before the row goes: a crash
  // between the write and the delete then hands it over again only if it never arrived.
  bool keep = false;
  if (c->acksQueued) {
    if (std::string messageId = ackableIdOf(q.frame); !messageId.empty()) {
      // Known before the write, so an acknowledgement that overtakes its completion counts.
      // Bounded like the queue itself; beyond, a row leaves on the write as before.
      std::lock_guard lock(c->drain.mu);
      if (c->drain.unackedRows < config_.limits.offlineQueuePerUser) {
        auto& entry = c->drain.unacked[messageId];
        entry.rows.push_back(q.id);
        if (entry.sender.empty()) entry.sender = senderOfMessage(q.frame);
        c->drain.unackedIds.insert(q.id);
        ++c->drain.unackedRows;
        keep = true;
      }
    }
  }
  // The next one goes out only once this one is written.
  c->Send(q.frame, [this, c, batch, i, id = q.id, keep](bool written) {
    if (!written) return stopDrain(c);
    bool taken = storageWork_.Run(
        [this, c, batch, i, id, keep] {
          if (!keep) storage_.DeleteQueued(id);
          drainNext(c, batch, i + 1);
        },
        0, laneOf(c->user));
    if (!taken) stopDrain(c);
  });
}

bool Hub::handleMsgAck(const Client& c, const Message& m, std::function<void()> resume) {
  // A live message is delivered now: its sender (here or on another node) hears so.
  for (auto& owed : c->TakeAwaitingAck(m.ID)) owed(true);
  ClientState::Drain::Unacked handed;
  {
    std::lock_guard lock(c->drain.mu);
    // Only what this connection handed over: an ack of a live message costs no storage call.
    auto it = c->drain.unacked.find(m.ID);
    if (it == c->drain.unacked.end()) return true;
    handed = std::move(it->second);
    c->drain.unacked.erase(it);
    c->drain.unackedRows -= handed.rows.size();
  }
  // The connection reads on once the rows are gone, so whatever it sends next sees them gone.
  bool taken = storageWork_.Run(
      [this, c, handed = std::move(handed), id = m.ID, resume] {
        bool forgotten = true;
        try {
          for (auto row : handed.rows) storage_.DeleteQueued(row);
        } catch (const std::exception& e) {
          forgotten = false;
          Logf("[Queue] could not forget what %s acknowledged: %s", c->user.c_str(), e.what());
        }
        {
          // Only now: a pass reading before the rows went must still skip them.
          std::lock_guard lock(c->drain.mu);
          for (auto row : handed.rows) c->drain.unackedIds.erase(row);
        }
        // The sender heard "delivered_offline" when it was queued; now it is with the user.
        if (forgotten && !handed.sender.empty()) tellDeliveredTo(handed.sender, c->user, id);
        resume();
      },
      0, laneOf(c->user));
  if (taken) return false;
  // Kept: handed over once more at the next sign-in, where the client knows it already.
  Logf("[Queue] busy: %s's acknowledgement waits for the next sign-in", c->user.c_str());
  return true;
}

}  // namespace velto::server
