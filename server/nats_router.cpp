/*
 * Carries frames, presence questions and sign-in claims between nodes as tagged messages on one
 * bus subject per user. Claim subscribes to a user's subject and announces a stamp, Release gives
 * the subject up, and Deliver, Relay and IsOnline send to it without looking at who is held here.
 * OnBusMessage is the receiving side: it turns the subject back into the key and acts through
 * here_, so messages are dropped until Start has set it. mu_ guards held_ and lastNanos_, and is
 * not held during calls into here_.
 */
#include "server/nats_router.hpp"

#include <chrono>
#include <cstdio>

#include "common/log.hpp"

namespace velto::server {

namespace {

constexpr const char* kUserPrefix = "vuruz.user.";
constexpr const char* kQueues = "vuruz.queues";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kGone = "gone";

// Tagged('d', "hi") gives "d\nhi". An empty body still gives two bytes, the least OnBusMessage
// accepts.
std::string Tagged(char tag, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  out += tag;
  out += '\n';
  out.append(body);
  return out;
}

}  // namespace

NatsRouter::NatsRouter(std::unique_ptr<NatsBus> bus, std::string nodeId)
    : bus_(std::move(bus)), nodeId_(std::move(nodeId)) {}

NatsRouter::~NatsRouter() {
  // The bus drains first: no handler runs into a half-destroyed router.
  bus_.reset();
}

void NatsRouter::Start(NodeUsers& here) {
  // Set before subscribing, since a message that finds it null is dropped.
  here_ = &here;
  queues_ = bus_->Subscribe(kQueues, *this);
  bus_->OnReconnected([this] {
    // Others may have stored envelopes for our users while we were unreachable, and we for
    // theirs.
    bus_->Publish(kQueues, "");
  });
}

std::string NatsRouter::subjectOf(const std::string& userKey) {
  // Names may hold '.', which separates subject tokens: the key goes in as hex.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = kUserPrefix;
  // Unsigned, so bytes from 0x80 up still index the table correctly. The key "a.b" becomes
  // "vuruz.user.612e62".
  for (unsigned char c : userKey) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string NatsRouter::newStamp() {
  // Wall-clock nanoseconds, made strictly increasing on this node, then the node id to break a
  // tie between nodes. Fixed width, so stamps compare as text.
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  // If the last stamp was 500 and the clock steps back to 400, the next is 501. The caller must
  // hold mu_.
  if (now <= lastNanos_) now = lastNanos_ + 1;
  lastNanos_ = now;
  char buf[32];
  // Twenty digits hold the largest 64-bit value, so the padding never gives way to a longer
  // number.
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(now));
  return std::string(buf) + "-" + nodeId_;
}

void NatsRouter::Claim(const std::string& userKey) {
  std::string stamp;
  {
    std::lock_guard lock(mu_);
    stamp = newStamp();
    Held& h = held_[userKey];
    // A repeated sign-in on this node keeps its subscription and only takes the newer stamp.
    if (!h.sub) h.sub = bus_->Subscribe(subjectOf(userKey), *this);
    h.stamp = stamp;
  }
  // Our own subscription hears this too; the stamp is ours, so nothing happens here.
  bus_->Publish(subjectOf(userKey), Tagged('k', stamp));
}

void NatsRouter::Release(const std::string& userKey) {
  NatsBus::Subscription sub = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(userKey);
    if (it == held_.end()) return;
    sub = it->second.sub;
    // Whoever erases the entry under the lock, this or the 'k' handler, is the one to unsubscribe,
    // so it happens once.
    held_.erase(it);
  }
  bus_->Unsubscribe(sub);
}

void NatsRouter::Deliver(const std::string& userKey, std::string_view frame,
                         std::function<void(bool)> done) {
  bus_->Request(subjectOf(userKey), Tagged('d', frame),
                [done = std::move(done)](BusAnswer answer, std::string_view data) {
                  // "gone" and a request that got no answer both report false.
                  done(answer == BusAnswer::Answered && data == kOk);
                });
}

void NatsRouter::Relay(const std::string& userKey, std::string_view frame) {
  // Dropped without notice while the link is down.
  if (bus_->Connected()) bus_->Publish(subjectOf(userKey), Tagged('r', frame));
}

void NatsRouter::IsOnline(const std::string& userKey, std::function<void(bool)> done) {
  bus_->Request(subjectOf(userKey), Tagged('p', {}),
                [done = std::move(done)](BusAnswer answer, std::string_view data) {
                  done(answer == BusAnswer::Answered && data == kOk);
                });
}

void NatsRouter::QueuedForAbsent() {
  bus_->Publish(kQueues, "");
}

void NatsRouter::OnBusMessage(std::string_view subject, std::string_view data,
                              const std::string& reply) {
  if (!here_) return;
  if (subject == kQueues) return here_->OfferQueues();
  if (!subject.starts_with(kUserPrefix) || data.size() < 2 || data[1] != '\n') return;
  std::string_view hex = subject.substr(std::string_view(kUserPrefix).size());
  std::string userKey;
  // Undoes subjectOf two digits at a time: "612e62" gives "a.b".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    userKey += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  std::string_view body = data.substr(2);
  switch (data[0]) {
    case 'd':
      bus_->Respond(reply, here_->DeliverHere(userKey, std::string(body)) ? kOk : kGone);
      break;
    case 'r':
      here_->DeliverHere(userKey, std::string(body));
      break;
    case 'p':
      bus_->Respond(reply, here_->HereNow(userKey) ? kOk : kGone);
      break;
    case 'k': {
      bool older = false;
      NatsBus::Subscription sub = nullptr;
      {
        std::lock_guard lock(mu_);
        auto it = held_.find(userKey);
        // Text order decides: at equal nanoseconds the greater node id wins. An equal stamp is our
        // own claim coming back and changes nothing.
        if (it != held_.end() && it->second.stamp < body) {
          older = true;
          sub = it->second.sub;
          held_.erase(it);
        }
      }
      if (!older) break;
      bus_->Unsubscribe(sub);
      // Called after mu_ is released, because a call back into Release or Claim would lock it
      // again.
      here_->SignedInElsewhere(userKey);
      break;
    }
    default:
      break;
  }
}

}  // namespace velto::server
