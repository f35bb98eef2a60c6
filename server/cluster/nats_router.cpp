#include "server/cluster/nats_router.hpp"

#include <cstdio>
#include <vector>

#include "common/log.hpp"

namespace velto::server {

namespace {

// Every subject ends with the publishing node's id, so that the NATS server's permissions can
// hold each node to its own subjects; the seal's node must match it.
constexpr std::string_view kUserPrefix = "vuruz.user.";
const std::string kSessions = "vuruz.sessions";
const std::string kNodes = "vuruz.nodes";
const std::string kSync = "vuruz.sync";
const std::string kChanged = "vuruz.changed";
constexpr std::string_view kOk = "ok";
constexpr std::string_view kGone = "gone";
constexpr auto kBeat = std::chrono::seconds(1);
constexpr auto kSilent = std::chrono::seconds(3);
constexpr auto kSubscribeFlush = std::chrono::milliseconds(1000);

std::string_view LastToken(std::string_view subject) {
  auto dot = subject.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : subject.substr(dot + 1);
}

std::string_view WithoutLastToken(std::string_view subject) {
  auto dot = subject.rfind('.');
  return dot == std::string_view::npos ? subject : subject.substr(0, dot);
}

std::string Tagged(char tag, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2);
  out += tag;
  out += '\n';
  out.append(body);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::chrono::milliseconds ageOf(std::int64_t sentMillis) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return now - std::chrono::milliseconds(sentMillis);
}

}  // namespace

NatsRouter::NatsRouter(std::unique_ptr<NatsBus> bus, std::string nodeId)
    : bus_(std::move(bus)), nodeId_(std::move(nodeId)) {}

NatsRouter::~NatsRouter() {
  Shutdown();
}

void NatsRouter::Listen(RouterEvents& events) {
  events_ = &events;
  for (const auto* subject : {&kSessions, &kNodes, &kSync, &kChanged})
    shared_.push_back(bus_->Subscribe(*subject + ".*", *this));
  bus_->OnReconnected([this] {
    // While the link was down, users came and went unseen and envelopes were queued instead of
    // delivered: everyone announces again and hands over what waits.
    publish(kSync, nodeId_);
  });
  beater_ = std::thread([this] { beat(); });
  publish(kSync, nodeId_);
}

void NatsRouter::Shutdown() {
  {
    std::lock_guard lock(beatMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  beatWake_.notify_all();
  if (beater_.joinable()) beater_.join();
  // Drains the bus: handlers still running finish before it goes.
  bus_.reset();
}

bool NatsRouter::publish(const std::string& shared, std::string_view data) {
  return bus_->Publish(shared + "." + nodeId_, data);
}

std::string NatsRouter::subjectOf(const std::string& userKey, std::string_view node) {
  // Names may hold '.', which separates subject tokens: the key goes in as hex.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(kUserPrefix);
  for (unsigned char c : userKey) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  s += '.';
  s += node;
  return s;
}

std::string NatsRouter::keyOfSubject(std::string_view subject) {
  std::string_view hex = WithoutLastToken(subject).substr(kUserPrefix.size());
  std::string key;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    key += static_cast<char>(hi * 16 + lo);
  }
  return key;
}

std::string NatsRouter::newStamp() {
  // Strictly increasing on this node; fixed width, so stamps compare as text.
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  if (now <= lastNanos_) now = lastNanos_ + 1;
  lastNanos_ = now;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%020llu", static_cast<unsigned long long>(now));
  return std::string(buf) + "-" + nodeId_;
}

void NatsRouter::announce(const std::string& userKey, const std::string& stamp, bool again) {
  publish(kSessions, (again ? "=" : "+") + stamp + " " + nodeId_ + " " + userKey);
}

Client NatsRouter::Bind(const std::string& userKey, Client client) {
  Client previous = local_.Bind(userKey, std::move(client));
  std::string stamp;
  bool subscribed = false;
  {
    std::lock_guard lock(heldMu_);
    stamp = newStamp();
    Held& h = held_[userKey];
    if (!h.sub) subscribed = (h.sub = bus_->Subscribe(subjectOf(userKey, "*"), *this)) != nullptr;
    h.stamp = stamp;
  }
  // The server has the subscription before the caller reads what is stored for the user: what
  // another node publishes after that read reaches the user here, and what it stored before
  // is in the read.
  if (subscribed) bus_->Flush(kSubscribeFlush);
  // Any other node holding the user lets it go; ours hears its own stamp and keeps it.
  bus_->Publish(subjectOf(userKey, nodeId_), Tagged('k', stamp));
  announce(userKey, stamp, false);
  return previous;
}

bool NatsRouter::Unbind(const std::string& userKey, const ClientState* client) {
  if (!local_.Unbind(userKey, client)) return false;
  NatsBus::Subscription sub = nullptr;
  {
    std::lock_guard lock(heldMu_);
    auto it = held_.find(userKey);
    if (it != held_.end()) {
      sub = it->second.sub;
      held_.erase(it);
    }
  }
  bus_->Unsubscribe(sub);
  publish(kSessions, "-" + nodeId_ + " " + userKey);
  return true;
}

Client NatsRouter::Find(const std::string& userKey) const {
  return local_.Find(userKey);
}

bool NatsRouter::IsOnline(const std::string& userKey) const {
  if (local_.IsOnline(userKey)) return true;
  std::shared_lock lock(othersMu_);
  auto it = others_.find(userKey);
  if (it == others_.end()) return false;
  auto seen = nodesSeen_.find(it->second.node);
  return seen != nodesSeen_.end() && std::chrono::steady_clock::now() - seen->second < kSilent;
}

void NatsRouter::Send(const std::string& userKey, std::string frame,
                      std::function<void(bool)> done) {
  if (local_.Find(userKey)) return local_.Send(userKey, std::move(frame), std::move(done));
  if (!done) {
    if (bus_->Connected()) bus_->Publish(subjectOf(userKey, nodeId_), Tagged('r', frame));
    return;
  }
  bus_->Request(subjectOf(userKey, nodeId_), Tagged('d', frame),
                [done = std::move(done)](BusAnswer answer, std::string_view data) {
                  done(answer == BusAnswer::Answered && data == kOk);
                });
}

void NatsRouter::ForEach(const std::function<void(const Client&)>& f) const {
  local_.ForEach(f);
}

void NatsRouter::Queued(const std::string& userKey) {
  // Nobody listens when no node has the user: NATS drops it.
  if (!local_.Find(userKey)) bus_->Publish(subjectOf(userKey, nodeId_), Tagged('q', {}));
}

void NatsRouter::Changed(const std::string& nameOrGroupId) {
  publish(kChanged, nameOrGroupId);
}

void NatsRouter::OnBusMessage(std::string_view fullSubject, std::string_view data,
                              const std::string& reply, std::string_view node,
                              std::int64_t sentMillis) {
  if (!events_) return;
  // A node speaks only for itself: the subject, the seal and what the message names agree.
  if (LastToken(fullSubject) != node) return refuse(fullSubject, node);
  std::string_view subject = WithoutLastToken(fullSubject);
  if (subject == kSessions) {
    if (!onSessions(data, node)) refuse(fullSubject, node);
    return;
  }
  if (subject == kNodes || subject == kSync) {
    if (data != node) return refuse(fullSubject, node);
  }
  if (subject == kNodes) {
    bool returned = false;
    {
      std::unique_lock lock(othersMu_);
      auto [it, fresh] =
          nodesSeen_.insert_or_assign(std::string(data), std::chrono::steady_clock::now());
      returned = fresh && it->first != nodeId_;
    }
    // A node back from silence had its users forgotten here: everyone announces again.
    if (returned) publish(kSync, nodeId_);
    return;
  }
  if (subject == kChanged) return events_->Changed(std::string(data));
  if (subject == kSync) {
    // The sender announces its users afresh right after this: what it held before (perhaps
    // before a restart under the same id) is forgotten first.
    if (data != nodeId_) {
      std::unique_lock lock(othersMu_);
      for (auto o = others_.begin(); o != others_.end();)
        o = o->second.node == data ? others_.erase(o) : std::next(o);
    }
    std::vector<std::pair<std::string, std::string>> mine;
    {
      std::lock_guard lock(heldMu_);
      for (const auto& [key, h] : held_) mine.emplace_back(key, h.stamp);
    }
    for (const auto& [key, stamp] : mine) {
      announce(key, stamp, true);
      events_->QueueGrew(key);
    }
    return;
  }
  if (!fullSubject.starts_with(kUserPrefix) || data.size() < 2 || data[1] != '\n') return;
  std::string userKey = keyOfSubject(fullSubject);
  std::string_view body = data.substr(2);
  switch (data[0]) {
    case 'd':
      // Held up on the way (a link cut, then restored) past the point where its sender stops
      // waiting and queues it: written now, it would reach the user twice.
      if (ageOf(sentMillis) > bus_->RequestTimeout() / 2) {
        bus_->Respond(reply, kGone);
        break;
      }
      if (Client to = local_.Find(userKey)) {
        to->Deliver(std::string(body), [this, reply, to, body = std::string(body)](bool written) {
          if (written) to->RememberRelayed(body);
          bus_->Respond(reply, written ? kOk : kGone);
        });
      } else {
        bus_->Respond(reply, kGone);
      }
      break;
    case 'r':
      local_.Send(userKey, std::string(body), {});
      break;
    case 'k':
      // A stamp ends with the id of the node that made it.
      if (!body.ends_with(std::string("-") + std::string(node))) return refuse(fullSubject, node);
      onTakeOver(userKey, body);
      break;
    case 'q':
      if (local_.Find(userKey)) events_->QueueGrew(userKey);
      break;
    default:
      break;
  }
}

void NatsRouter::refuse(std::string_view subject, std::string_view node) {
  Logf("[Bus] refused a message of node %s on %s: it speaks for another node",
       std::string(node.substr(0, 64)).c_str(), std::string(subject.substr(0, 128)).c_str());
}

bool NatsRouter::onSessions(std::string_view data, std::string_view from) {
  // "+<stamp> <node> <key>" or "-<node> <key>"; keys hold no blanks.
  if (data.empty()) return false;
  char op = data[0];
  data.remove_prefix(1);
  std::vector<std::string> parts;
  while (!data.empty()) {
    auto blank = data.find(' ');
    parts.emplace_back(data.substr(0, blank));
    if (blank == std::string_view::npos) break;
    data.remove_prefix(blank + 1);
  }
  auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(othersMu_);
  if ((op == '+' || op == '=') && parts.size() == 3) {
    const std::string& node = parts[1];
    if (node != from || !parts[0].ends_with("-" + node)) return false;
    if (node == nodeId_) return true;
    nodesSeen_[node] = now;
    auto [it, fresh] = others_.try_emplace(parts[2]);
    if (it->second.stamp < parts[0]) it->second = Elsewhere{node, parts[0]};
    // Announced again but unknown here: taken for gone while its node was out of reach. A new
    // sign-in ("+") tells its friends itself.
    if (op == '=' && fresh) {
      lock.unlock();
      events_->FoundAgain(parts[2]);
    }
  } else if (op == '-' && parts.size() == 2) {
    if (parts[0] != from) return false;
    auto it = others_.find(parts[1]);
    if (it != others_.end() && it->second.node == parts[0]) others_.erase(it);
  }
  return true;
}

void NatsRouter::onTakeOver(const std::string& userKey, std::string_view stamp) {
  NatsBus::Subscription sub = nullptr;
  {
    std::lock_guard lock(heldMu_);
    auto it = held_.find(userKey);
    if (it == held_.end() || !(it->second.stamp < stamp)) return;
    sub = it->second.sub;
    held_.erase(it);
  }
  bus_->Unsubscribe(sub);
  Client client = local_.Find(userKey);
  if (!client || !local_.Unbind(userKey, client.get())) return;
  events_->TakenOver(client);
}

void NatsRouter::beat() {
  bool cutOff = false;
  auto lastBeat = std::chrono::steady_clock::now();
  std::unique_lock lock(beatMu_);
  while (!stopping_) {
    lock.unlock();
    publish(kNodes, nodeId_);
    std::vector<std::string> lost;
    auto now = std::chrono::steady_clock::now();
    // A beat long overdue means this process stood still (stopped, starved): its silence too.
    bool stalled = now - lastBeat > kSilent;
    lastBeat = now;
    if (!bus_->Connected()) {
      // Cut off from NATS we hear nobody: that is our silence, not theirs.
      cutOff = true;
    } else if (cutOff || stalled) {
      // Back: everyone gets a fresh start, and announces itself again on the sync.
      cutOff = false;
      std::unique_lock others(othersMu_);
      for (auto& [node, seen] : nodesSeen_) seen = now;
    } else {
      // Users of a node that went silent (killed, cut off) are offline.
      std::unique_lock others(othersMu_);
      for (auto it = nodesSeen_.begin(); it != nodesSeen_.end();) {
        if (now - it->second < kSilent) {
          ++it;
          continue;
        }
        Logf("[Bus] node %s fell silent; its users are offline", it->first.c_str());
        for (auto o = others_.begin(); o != others_.end();) {
          if (o->second.node != it->first) {
            ++o;
            continue;
          }
          lost.push_back(o->first);
          o = others_.erase(o);
        }
        it = nodesSeen_.erase(it);
      }
    }
    if (events_)
      for (const auto& key : lost) events_->LostWithNode(key);
    lock.lock();
    beatWake_.wait_for(lock, kBeat, [this] { return stopping_; });
  }
}

}  // namespace velto::server
