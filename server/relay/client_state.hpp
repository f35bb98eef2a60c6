#pragma once
// What the frame handler knows about one connection. The connection's own frames are handled one
// at a time (the next is read only once the last is done), so the fields marked "reader" need no
// lock; fields other threads read are atomics, or written once before the connection is
// published to the router.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/accounts/rate_limiter.hpp"
#include "server/wire/session.hpp"

namespace velto::server {

struct ClientState {
  ClientState(std::shared_ptr<Session> s, std::string addr, double rate, double burst)
      : session(std::move(s)), address(std::move(addr)), limiter(rate, burst) {}

  // Queues the server's own frame on the connection (answers, the offline queue, keep-alives);
  // a closed connection reports it as not written.
  void Send(std::string frame, std::function<void(bool)> written = {}) const {
    if (auto s = session.lock())
      s->Send(std::move(frame), std::move(written));
    else if (written)
      written(false);
  }
  void SendOrGiveBack(std::string frame, std::function<void(std::string)> unsent) const {
    if (auto s = session.lock())
      s->SendOrGiveBack(std::move(frame), std::move(unsent));
    else
      unsent(std::move(frame));
  }

  // A frame from someone else (relayed, routed from another node). Until the offline queue has
  // been handed over at sign-in it waits behind it, so nothing sent live overtakes what was
  // queued earlier; then it is sent like any other.
  void Deliver(std::string frame, std::function<void(bool)> written = {});
  void DeliverOrGiveBack(std::string frame, std::function<void(std::string)> unsent);
  // The queue is handed over (or cannot be): what waited goes out in order, the rest directly.
  void EndHold();
  // With acks, a one-to-one message with an id given with a `written` callback is "written"
  // only once the client acknowledges it: these take the callbacks owed for `id` (to call with
  // true), and at close those of everything unacknowledged (to call with false, so it is queued).
  std::vector<std::function<void(bool)>> TakeAwaitingAck(const std::string& id);
  std::vector<std::function<void(bool)>> EndAwaitingAcks();
  // Whether the oldest waiting frame has waited too long for the queue (a node relaying it
  // gives up after a while and would queue it a second time).
  bool HoldOverdue() const;

  // Frames another node relayed that were written here. The relaying node queues one whose
  // answer it did not hear in time (a link cut just then): the queue does not write it again.
  void RememberRelayed(std::string_view frame);
  bool WasRelayed(std::string_view frame) const;

  void Close(std::uint16_t code, std::string reason) const {
    if (auto s = session.lock()) s->Close(code, std::move(reason));
  }
  void Abort() const {
    if (auto s = session.lock()) s->Abort();
  }

  std::weak_ptr<Session> session;
  const std::string address;
  // Set once by the sign-in, before the connection is bound in the router.
  std::string user;     // the registered spelling
  std::string userKey;  // NameKey(user)
  std::atomic<bool> signedIn{false};
  std::atomic<bool> closed{false};
  // The sign-in's first answers are out: queued envelopes may follow.
  std::atomic<bool> ready{false};

  // Reader only.
  RateLimiter limiter;
  std::chrono::steady_clock::time_point lastLimitLog{};
  bool loggedUnreadable = false;
  bool loggedBeforeSignIn = false;
  bool aborted = false;

  // The offline queue being written to this connection, one envelope at a time.
  struct Drain {
    std::mutex mu;
    bool running = false;
    bool again = false;  // more was queued while running
    // The newest id handed to the connection in this pass. Each pass starts from the oldest
    // row: ids are taken before rows are committed, so one stored by another node can commit
    // behind a newer id that was handed over already.
    std::int64_t cursor = 0;
    // With acks: rows written but kept until the client acknowledges their message id, and
    // who sent each one-to-one message among them (told "delivered" on the acknowledgement).
    struct Unacked {
      std::vector<std::int64_t> rows;
      std::string sender;
    };
    std::unordered_map<std::string, Unacked> unacked;
    std::unordered_set<std::int64_t> unackedIds;  // the same rows, skipped by later passes
    std::size_t unackedRows = 0;
  } drain;

  // Set by the "auth" before the sign-in: the client acknowledges queued messages by id.
  std::atomic<bool> acksQueued{false};

  // Frames from others that wait for the offline queue at sign-in (see Deliver).
  struct HeldFrame {
    std::string frame;
    std::function<void(bool)> written;
    std::function<void(std::string)> unsent;
  };
  struct Hold {
    mutable std::mutex mu;
    bool on = true;
    bool flushing = false;
    std::deque<HeldFrame> frames;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point oldest{};
  } hold;

  // Live messages written and waiting for their acknowledgement (see TakeAwaitingAck).
  struct Awaiting {
    std::mutex mu;
    bool ended = false;
    std::unordered_map<std::string, std::vector<std::function<void(bool)>>> byId;
    std::size_t count = 0;
  } awaiting;

  struct Relayed {
    mutable std::mutex mu;
    std::deque<std::pair<std::size_t, std::size_t>> recent;  // hash and size of each frame
  } relayed;

 private:
  void deliver(HeldFrame f);
  void write(HeldFrame f);
};

using Client = std::shared_ptr<ClientState>;

}  // namespace velto::server
