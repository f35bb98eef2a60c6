/*
 * Carries sealed messages between nodes over NATS and matches answers to requests. Publish and
 * Request seal what goes out; incoming messages pass through open, which checks the seal and then
 * the replay filter, before a sink or a waiting request sees them. A request waits in pending_
 * until finish or the sweeper takes it out, and whichever does so calls its handler. Library
 * threads, callers and the sweeper share the tables under mu_, which is released before handlers
 * run.
 */
#include "server/cluster/nats_bus.hpp"

#include <nats/nats.h>

#include <cctype>
#include <random>
#include <vector>

#include "common/log.hpp"

namespace velto::server {

namespace {

// Two 32-bit draws as eight hex digits each, with the NUL 17 bytes.
std::string RandomToken() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

// The host of the first URL: the name the NATS server's certificate must carry.
std::string FirstHost(std::string_view urls) {
  // With "user@bus-a:4222/x,bus-b" the list is cut at the comma, the path and the user part go
  // next, and the port last, leaving "bus-a".
  std::string_view url = urls.substr(0, urls.find(','));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  // The path goes before the search for '@', so one inside a path or query is not taken for the
  // end of the user part.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host holds colons itself, so it is taken from between its brackets: "[::1]:4222" gives
  // "::1".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

// The library keeps its detailed text per thread, so this must be called on the thread that
// failed, before another library call. Without such text the general name of the status is used.
std::string LastError(natsStatus s) {
  const char* text = nats_GetLastError(nullptr);
  return text && *text ? text : natsStatus_GetText(s);
}

}  // namespace

NatsBus::NatsBus(BusSettings settings, BusSeal seal)
    : settings_(std::move(settings)), seal_(std::move(seal)) {}

std::unique_ptr<NatsBus> NatsBus::Connect(const BusSettings& settings, BusSeal seal,
                                          std::string& error) {
  // Created before the connection because the callbacks below are given its address, which stays
  // the same when the unique_ptr is returned.
  std::unique_ptr<NatsBus> bus(new NatsBus(settings, std::move(seal)));
  // A few threads deliver for every subscription of the process, however many users there are.
  nats_SetMessageDeliveryPoolSize(4);
  natsOptions* opts = nullptr;
  // From here each step runs only while s is still NATS_OK, so the first failure is the one
  // reported.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, settings.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, settings.name.c_str());
  if (s == NATS_OK && !settings.user.empty())
    s = natsOptions_SetUserInfo(opts, settings.user.c_str(), settings.password.c_str());
  // A CA file alone also turns TLS on.
  if (settings.tls || !settings.caFile.empty()) {
    if (s == NATS_OK) s = natsOptions_SetSecure(opts, true);
    if (s == NATS_OK && !settings.caFile.empty())
      s = natsOptions_LoadCATrustedCertificates(opts, settings.caFile.c_str());
    // The chain alone proves only that some holder of a certificate answers: the name too.
    std::string name = settings.tlsName.empty() ? FirstHost(settings.url) : settings.tlsName;
    if (s == NATS_OK) s = natsOptions_SetExpectedHostname(opts, name.c_str());
  }
  // Reconnect for as long as it takes; the nodes are useless without the bus.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, settings.reconnectWait.count());
  // A relay between nodes waits for nothing: each frame goes out at once instead of when the
  // library's flusher next runs (about a millisecond per hop otherwise).
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  // A ping every 2000 ms with at most 2 unanswered: a link that goes silent without closing is
  // given up within seconds, and reconnecting starts.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &NatsBus::onDisconnected, bus.get());
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsBus::onReconnected, bus.get());
  if (s == NATS_OK) s = natsConnection_Connect(&bus->conn_, opts);
  // The connection works on its own copy of the options, so they are released whether or not it
  // succeeded.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    error = LastError(s);
    // The destructor runs on this return and skips its drain and close when there is no
    // connection.
    bus->conn_ = nullptr;
    return nullptr;
  }
  // Under the node's id: the NATS permissions let only this node subscribe there.
  bus->replyPrefix_ = "vuruz.reply." + bus->seal_.NodeId() + "." + RandomToken() + ".";
  s = natsConnection_Subscribe(&bus->replies_, bus->conn_, (bus->replyPrefix_ + "*").c_str(),
                               &NatsBus::onReply, bus.get());
  if (s != NATS_OK) {
    error = LastError(s);
    return nullptr;
  }
  // Started last, so the failures above return without a thread to stop.
  bus->sweeper_ = std::thread([b = bus.get()] { b->sweep(); });
  return bus;
}

// Stops the sweeper first, then drains and closes the connection, and only then frees the
// subscriptions, which the library may use until that point. Requests still unanswered at the end
// are told Disconnected, so their callers do not wait for ever.
NatsBus::~NatsBus() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  // The wait below lasts at most 300 times 10 ms, 3 s, which is longer than the 2000 ms given to
  // the drain.
  if (conn_) {
    // Drain: handlers still running finish before the connection (and its sinks) go away.
    if (natsConnection_DrainTimeout(conn_, 2000) == NATS_OK)
      for (int i = 0; i < 300 && natsConnection_Status(conn_) != NATS_CONN_STATUS_CLOSED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    natsConnection_Close(conn_);
    if (replies_) natsSubscription_Destroy(replies_);
    for (auto& [at, sub] : retired_) natsSubscription_Destroy(sub);
    natsConnection_Destroy(conn_);
  }
  std::map<std::uint64_t, Pending> left;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and answered after it is released.
    left.swap(pending_);
  }
  for (auto& [id, p] : left) p.done(BusAnswer::Disconnected, {});
}

// The library hands back one raw pointer per message, so bus and sink are paired in a Sinked.
// Subscriptions of one sink share it, and it is held by pointer so that its address stays valid
// while sinks_ grows. On failure the result is null, which Unsubscribe ignores.
NatsBus::Subscription NatsBus::Subscribe(const std::string& subject, BusSink& sink) {
  Sinked* closure = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = sinks_[&sink];
    if (!slot) slot = std::make_unique<Sinked>(Sinked{this, &sink});
    closure = slot.get();
  }
  natsSubscription* sub = nullptr;
  natsStatus s =
      natsConnection_Subscribe(&sub, conn_, subject.c_str(), &NatsBus::onMessage, closure);
  if (s != NATS_OK) {
    Logf("[Bus] cannot subscribe to %s: %s", subject.c_str(), LastError(s).c_str());
    return nullptr;
  }
  return sub;
}

// Waits for the server to answer, so subscriptions and messages sent before the call have reached
// it when this returns true. False means no link or no answer in time.
bool NatsBus::Flush(std::chrono::milliseconds timeout) {
  return Connected() && natsConnection_FlushTimeout(conn_, timeout.count()) == NATS_OK;
}

void NatsBus::Unsubscribe(Subscription sub) {
  if (!sub) return;
  natsSubscription_Unsubscribe(sub);
  std::lock_guard lock(mu_);
  // Not destroyed here, as a delivery may still be running with it; the sweeper does so after more
  // than 2 s.
  retired_.emplace_back(std::chrono::steady_clock::now(), sub);
}

// Sealed with an empty reply subject, and onReply opens with an empty one, so answers sent through
// Respond match. True means that the library took the message, not that anyone received it.
bool NatsBus::Publish(const std::string& subject, std::string_view data) {
  std::string sealed = seal_.Seal(subject, {}, data);
  return natsConnection_Publish(conn_, subject.c_str(), sealed.data(),
                                static_cast<int>(sealed.size())) == NATS_OK;
}

void NatsBus::Respond(const std::string& reply, std::string_view data) {
  if (!reply.empty()) Publish(reply, data);
}

void NatsBus::refused(std::string_view subject, bool replayed) {
  // Whoever floods the bus with forgeries gets one line every few seconds, not one each.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  auto last = lastRefusalLog_.load();
  // When several threads get here together, the exchange lets one of them log and the others
  // return.
  if (now - last < 5 || !lastRefusalLog_.compare_exchange_strong(last, now)) return;
  std::string shown(subject.substr(0, 64));
  // The subject may come from any sender, so characters such as line breaks become '?' and cannot
  // start a log line of their own.
  for (char& c : shown)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '?';
  if (replayed)
    Logf("[Bus] refused a message on %s that was heard before (replayed)", shown.c_str());
  else
    Logf("[Bus] refused a message on %s that no node sealed (wrong bus key, altered or stale)",
         shown.c_str());
}

void NatsBus::Request(const std::string& subject, std::string_view data, AnswerHandler done) {
  // A request buffered through a reconnect could be answered twice over (here as lost, there as
  // delivered): while the link is down the caller hears so at once.
  if (!Connected()) return done(BusAnswer::Disconnected, {});
  std::uint64_t id;
  {
    // Entered before publishing, because the answer can arrive on another thread before the
    // publish call returns.
    std::lock_guard lock(mu_);
    id = nextId_++;
    pending_.emplace(
        id, Pending{std::chrono::steady_clock::now() + settings_.requestTimeout, std::move(done)});
  }
  std::string reply = replyPrefix_ + std::to_string(id);
  // The reply subject is sealed too, so a request whose answer was redirected elsewhere does not
  // open.
  std::string sealed = seal_.Seal(subject, reply, data);
  if (natsConnection_PublishRequest(conn_, subject.c_str(), reply.c_str(), sealed.data(),
                                    static_cast<int>(sealed.size())) != NATS_OK)
    finish(id, BusAnswer::Disconnected, {});
}

bool NatsBus::Connected() const {
  return natsConnection_Status(conn_) == NATS_CONN_STATUS_CONNECTED;
}

// Holds one callback: a later call replaces the earlier one.
void NatsBus::OnReconnected(std::function<void()> f) {
  std::lock_guard lock(mu_);
  reconnected_ = std::move(f);
}

// Taking the entry out under the lock lets just one of answer, failed publish and time-out call
// the handler. It runs unlocked, so it may call Request itself, and its data is valid only during
// the call.
void NatsBus::finish(std::uint64_t id, BusAnswer answer, std::string_view data) {
  AnswerHandler done;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered already, or timed out
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  done(answer, data);
}

void NatsBus::sweep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Stopping wakes it early; otherwise a time-out is noticed up to about 50 ms after its
    // deadline.
    wake_.wait_for(lock, std::chrono::milliseconds(50));
    auto now = std::chrono::steady_clock::now();
    std::vector<AnswerHandler> expired;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.done));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<natsSubscription*> finished;
    // Entries are stamped and appended under the lock, so the front is the oldest and the loop can
    // stop at the first recent one.
    while (!retired_.empty() && now - retired_.front().first > std::chrono::seconds(2)) {
      finished.push_back(retired_.front().second);
      retired_.erase(retired_.begin());
    }
    // Handlers may call back into the bus, which would deadlock if mu_ were still held.
    lock.unlock();
    for (auto* sub : finished) natsSubscription_Destroy(sub);
    for (auto& done : expired) done(BusAnswer::TimedOut, {});
    lock.lock();
  }
}

// The seal is checked before the replay filter, so a message without a valid MAC takes no room
// there. Both use the same clock reading. The result points into msg, which must live until the
// caller is done with it.
std::optional<BusSeal::Opened> NatsBus::open(std::string_view subject, std::string_view reply,
                                             natsMsg* msg) {
  auto now = std::chrono::system_clock::now();
  auto opened = seal_.Open(
      subject, reply,
      std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))),
      now);
  if (!opened) {
    refused(subject, false);
    return std::nullopt;
  }
  auto nowMillis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (!replays_.FirstSight(opened->node, opened->sentMillis, opened->id, nowMillis)) {
    refused(subject, true);
    return std::nullopt;
  }
  return opened;
}

void NatsBus::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sub = static_cast<Sinked*>(closure);
  const char* reply = natsMsg_GetReply(msg);
  std::string_view subject = natsMsg_GetSubject(msg);
  std::string replyTo = reply ? std::string(reply) : std::string();
  if (auto opened = sub->bus->open(subject, replyTo, msg))
    sub->sink->OnBusMessage(subject, opened->body, replyTo, opened->node, opened->sentMillis);
  // Destroyed after the sink returns, so a sink that needs the subject or body for longer must
  // copy them.
  natsMsg_Destroy(msg);
}

void NatsBus::onReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  std::string_view subject = natsMsg_GetSubject(msg);
  // What follows the prefix is the request's number: a subject ending in ".42" belongs to request
  // 42. If that request has timed out, finish finds no entry and drops the answer.
  std::uint64_t id = std::strtoull(subject.substr(bus->replyPrefix_.size()).data(), nullptr, 10);
  // "No responders" comes from the NATS server itself, unsealed; all it can make us do is keep
  // the envelope in the queue. What does not open is left to time out: the envelope is kept,
  // never taken for delivered.
  if (natsMsg_IsNoResponders(msg))
    bus->finish(id, BusAnswer::NoResponders, {});
  else if (auto opened = bus->open(subject, {}, msg))
    bus->finish(id, BusAnswer::Answered, opened->body);
  natsMsg_Destroy(msg);
}

void NatsBus::onDisconnected(natsConnection*, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  {
    std::lock_guard lock(bus->mu_);
    // Closing the link during shutdown is expected and not logged.
    if (bus->stopping_) return;
  }
  Logf("[Bus] lost the link to NATS; reconnecting");
}

void NatsBus::onReconnected(natsConnection*, void* closure) {
  auto* bus = static_cast<NatsBus*>(closure);
  Logf("[Bus] link to NATS restored");
  std::function<void()> f;
  {
    std::lock_guard lock(bus->mu_);
    // Copied so that it can run without the lock, while OnReconnected may replace the stored one.
    f = bus->reconnected_;
  }
  if (f) f();
}

}  // namespace velto::server
