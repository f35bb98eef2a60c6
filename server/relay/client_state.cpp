#include "server/relay/client_state.hpp"

#include "protocol/envelope_types.hpp"
#include "protocol/message_id.hpp"
#include "protocol/vuruz_message.hpp"

namespace velto::server {

namespace {
// What one connection may hold back while its queue is handed over. Beyond that, what waits is
// given back (to be queued, so it still comes after the queue) rather than kept in memory.
constexpr std::size_t kMaxHeldFrames = 512;
constexpr std::size_t kMaxHeldBytes = 1024 * 1024;
// Below the time a node waits for another node's "written" before it queues the frame itself.
constexpr std::chrono::milliseconds kMaxHoldWait{1000};
// Live messages one connection may owe an acknowledgement for; beyond, a message counts as
// delivered once written, as for a client that does not acknowledge.
constexpr std::size_t kMaxAwaitingAcks = 512;

// The id a client acknowledges a live one-to-one message by; empty for anything else.
std::string awaitedIdOf(const std::string& frame) {
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message || decoded.message->Type != protocol::types::kMsg) return {};
  return protocol::IsMessageId(decoded.message->ID) ? decoded.message->ID : std::string();
}
// Relayed frames remembered per connection: those of the last few seconds at a brisk pace.
constexpr std::size_t kRememberedRelayed = 64;

void giveBack(ClientState::HeldFrame& f) {
  if (f.unsent)
    f.unsent(std::move(f.frame));
  else if (f.written)
    f.written(false);
}
}  // namespace

void ClientState::Deliver(std::string frame, std::function<void(bool)> written) {
  deliver(HeldFrame{std::move(frame), std::move(written), {}});
}

void ClientState::DeliverOrGiveBack(std::string frame, std::function<void(std::string)> unsent) {
  deliver(HeldFrame{std::move(frame), {}, std::move(unsent)});
}

void ClientState::deliver(HeldFrame f) {
  std::deque<HeldFrame> overflow;
  bool overdue = false;
  {
    std::lock_guard lock(hold.mu);
    if (hold.on) {
      auto now = std::chrono::steady_clock::now();
      if (hold.frames.empty()) hold.oldest = now;
      if (now - hold.oldest < kMaxHoldWait) {
        if (hold.frames.size() < kMaxHeldFrames && hold.bytes + f.frame.size() <= kMaxHeldBytes) {
          hold.bytes += f.frame.size();
          hold.frames.push_back(std::move(f));
          return;
        }
        // Full: everything waiting goes back with this one, in order, so none overtakes another.
        overflow.swap(hold.frames);
        hold.bytes = 0;
        overflow.push_back(std::move(f));
      } else {
        overdue = true;
      }
    }
  }
  if (!overflow.empty()) {
    for (auto& o : overflow) giveBack(o);
    return;
  }
  // Waited too long: the queue may come later than this, but nothing is written twice.
  if (overdue) EndHold();
  // A frame arriving while the held ones are being flushed joins them (the flush takes it).
  {
    std::lock_guard lock(hold.mu);
    if (hold.on) {
      hold.bytes += f.frame.size();
      hold.frames.push_back(std::move(f));
      return;
    }
  }
  write(std::move(f));
}

void ClientState::write(HeldFrame f) {
  if (f.unsent) return SendOrGiveBack(std::move(f.frame), std::move(f.unsent));
  if (f.written && acksQueued) {
    if (std::string id = awaitedIdOf(f.frame); !id.empty()) {
      // Kept before the write, so an acknowledgement that overtakes its completion counts; a
      // failed write ends the connection, whose close gives the callback back.
      std::unique_lock lock(awaiting.mu);
      if (!awaiting.ended && awaiting.count < kMaxAwaitingAcks) {
        awaiting.byId[id].push_back(std::move(f.written));
        ++awaiting.count;
        lock.unlock();
        return Send(std::move(f.frame));
      }
    }
  }
  Send(std::move(f.frame), std::move(f.written));
}

std::vector<std::function<void(bool)>> ClientState::TakeAwaitingAck(const std::string& id) {
  std::lock_guard lock(awaiting.mu);
  auto it = awaiting.byId.find(id);
  if (it == awaiting.byId.end()) return {};
  auto owed = std::move(it->second);
  awaiting.byId.erase(it);
  awaiting.count -= owed.size();
  return owed;
}

std::vector<std::function<void(bool)>> ClientState::EndAwaitingAcks() {
  std::lock_guard lock(awaiting.mu);
  awaiting.ended = true;
  std::vector<std::function<void(bool)>> owed;
  for (auto& [id, callbacks] : awaiting.byId)
    for (auto& cb : callbacks) owed.push_back(std::move(cb));
  awaiting.byId.clear();
  awaiting.count = 0;
  return owed;
}

void ClientState::EndHold() {
  {
    std::lock_guard lock(hold.mu);
    if (!hold.on || hold.flushing) return;
    hold.flushing = true;
  }
  // Held frames go out in arrival order; ones that arrive meanwhile are taken by the next turn,
  // and the hold ends only with nothing left, so none of them overtakes another.
  for (;;) {
    std::deque<HeldFrame> batch;
    {
      std::lock_guard lock(hold.mu);
      if (hold.frames.empty()) {
        hold.on = false;
        hold.flushing = false;
        return;
      }
      batch.swap(hold.frames);
      hold.bytes = 0;
    }
    for (auto& f : batch) write(std::move(f));
  }
}

bool ClientState::HoldOverdue() const {
  std::lock_guard lock(hold.mu);
  return hold.on && !hold.frames.empty() &&
         std::chrono::steady_clock::now() - hold.oldest >= kMaxHoldWait;
}

void ClientState::RememberRelayed(std::string_view frame) {
  std::lock_guard lock(relayed.mu);
  if (relayed.recent.size() == kRememberedRelayed) relayed.recent.pop_front();
  relayed.recent.emplace_back(std::hash<std::string_view>{}(frame), frame.size());
}

bool ClientState::WasRelayed(std::string_view frame) const {
  std::pair<std::size_t, std::size_t> key{std::hash<std::string_view>{}(frame), frame.size()};
  std::lock_guard lock(relayed.mu);
  for (const auto& r : relayed.recent)
    if (r == key) return true;
  return false;
}

}  // namespace velto::server
