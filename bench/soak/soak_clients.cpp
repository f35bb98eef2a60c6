/*
 * Simulates a population of chat clients on one io_context and reports what they send and receive
 * to the ledger. Tick drives it: it fires due events from a time-ordered queue (returns, drops,
 * sign-outs), starts waiting connects and then performs the random actions that are due. A client
 * moves from offline through connecting to online, and leaves either abruptly or by signing out; a
 * later return event queues it again. Incoming frames reach onFrame through the session's protocol
 * object, which answers requests and feeds both the ledger and the recovery watch. Callbacks can
 * outlive a connection, so sessions are detached and compared before client state is touched.
 */
#include "soak_clients.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "protocol/vuruz_message.hpp"

namespace velto::soak {

namespace asio = boost::asio;
using boost::system::error_code;
using protocol::VuruzMessage;

namespace {

constexpr double kTickSeconds = 0.005;
constexpr auto kOpenTimeout = std::chrono::seconds(30);
// "Online" is listed twice, so it is drawn half of the time.
const char* const kPresences[] = {"Online", "Away", "Do Not Disturb", "Online"};

// The Vuruz as a client speaks it: "auth" first, then envelopes handed on as they come.
class ClientProtocol final : public bench::LoadProtocol {
 public:
  ClientProtocol(std::string user, std::function<void(std::string_view)> onFrame)
      : user_(std::move(user)), onFrame_(std::move(onFrame)) {}
  std::string_view path() const override { return "/ws"; }
  bool binary() const override { return false; }
  std::vector<std::string> hello(const std::string&) override {
    VuruzMessage auth;
    auth.Type = "auth";
    auth.Sender = user_;
    auth.Body = kSoakPassword;
    return {protocol::EncodeFrame(auth)};
  }
  // Returns true for a refusal as well, so the caller must look at signedIn afterwards. The match
  // is on raw text and expects no space after the colon in the status field.
  bool ready(std::string_view seen) override {
    if (seen.find("\"auth_result\"") == std::string_view::npos) return false;
    signedIn = seen.find("\"status\":\"ok\"") != std::string_view::npos;
    if (!signedIn) refusal = std::string(seen.substr(0, 300));
    return true;
  }
  // Nothing is published from here; SoakClients writes its own frames to the link.
  std::string publish(int, std::uint64_t) override { return {}; }
  void feed(std::string&, std::string_view message, const std::function<void(std::uint64_t)>&,
            const std::function<void(std::string_view)>&) override {
    if (onFrame_) onFrame_(message);
  }
  // Cuts the way back into SoakClients, so frames still arriving on a closing link are ignored.
  void Detach() { onFrame_ = nullptr; }

  bool signedIn = false;
  std::string refusal;

 private:
  std::string user_;
  std::function<void(std::string_view)> onFrame_;
};

}  // namespace

// The link is built on a reference to the protocol. Members are destroyed in reverse order, so the
// session lets go of the link first.
struct SoakClients::Session {
  std::unique_ptr<ClientProtocol> protocol;
  std::shared_ptr<bench::LoadLink> link;
  // The sign-in this session belongs to; the client's own epoch moves on when it signs in again.
  std::uint32_t epoch = 0;
};

SoakClients::SoakClients(asio::io_context& ioc, const Population& population, Ledger& ledger,
                         ClientOptions options, std::function<Endpoint(int, bool)> endpointOf,
                         Clock::time_point start)
    : ioc_(ioc),
      population_(population),
      ledger_(ledger),
      options_(std::move(options)),
      endpointOf_(std::move(endpointOf)),
      start_(start),
      rng_(options_.seed),
      clients_(population.Clients().size()) {
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    auto& c = clients_[i];
    c.index = static_cast<int>(i);
    // Spreads clients round-robin: with 3 nodes, client 7 starts on node 1. The lower bound of 1
    // avoids a modulo by zero.
    c.node = static_cast<int>(i % static_cast<std::size_t>(std::max(1, options_.nodes)));
    c.key = e2ee::GenerateKeyPair().pair;
  }
  padding_.assign(static_cast<std::size_t>(std::max(0, options_.bodyBytes)), 'x');
  // Kept open so that connect can bring the thread back after making a socket in the lossy
  // namespace.
  homeNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
}

SoakClients::~SoakClients() {
  CloseAll();
  if (homeNs_ >= 0) close(homeNs_);
}

double SoakClients::now() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void SoakClients::SignInAll() {
  for (auto& c : clients_)
    if (c.state == State::kOffline && !c.queuedToConnect) {
      // The flag keeps a client from standing in the queue twice, for instance when a return event
      // fires while it already waits.
      c.queuedToConnect = true;
      toConnect_.push_back(c.index);
    }
  pumpConnects();
}

int SoakClients::Online() const {
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(),
                                        [](const Client& c) { return c.state == State::kOnline; }));
}

std::vector<int> SoakClients::OnNode(int node) const {
  std::vector<int> out;
  for (const auto& c : clients_)
    if (c.state == State::kOnline && c.node == node && !c.lossy) out.push_back(c.index);
  return out;
}

// Starts waiting connects up to the limit in flight. Besides Tick and SignInAll, connect itself
// calls this when it finishes, so a freed slot is reused at once.
void SoakClients::pumpConnects() {
  while (connecting_ < options_.connectsInFlight && !toConnect_.empty()) {
    int i = toConnect_.front();
    toConnect_.pop_front();
    auto& c = clients_[static_cast<std::size_t>(i)];
    c.queuedToConnect = false;
    // The state may have changed while the client waited; such an entry is discarded without
    // taking a slot.
    if (c.state != State::kOffline) continue;
    c.state = State::kConnecting;
    ++connecting_;
    asio::co_spawn(ioc_, connect(i), asio::detached);
  }
}

asio::awaitable<void> SoakClients::connect(int i) {
  auto& c = clients_[static_cast<std::size_t>(i)];
  auto s = std::make_shared<Session>();
  // The session owns the protocol, which owns the callback. A strong pointer in the callback would
  // form a cycle and the session would not be freed.
  std::weak_ptr<Session> weak = s;
  s->protocol =
      std::make_unique<ClientProtocol>(population_.Clients()[static_cast<std::size_t>(i)].name,
                                       [this, i, weak](std::string_view frame) {
                                         if (auto live = weak.lock()) onFrame(i, live, frame);
                                       });
  s->link = std::make_shared<bench::LoadLink>(ioc_, *s->protocol);
  Endpoint ep = endpointOf_(c.node, c.lossy);
  std::string failure;
  asio::steady_timer guard(ioc_);
  guard.expires_after(kOpenTimeout);
  // Closes the link if opening takes longer than the timeout. Cancelling the timer completes the
  // wait with an error, which leaves the link alone; the captured pointer keeps the session alive
  // until then.
  guard.async_wait([s](error_code ec) {
    if (!ec) s->link->close();
  });
  try {
    // A socket made in the lossy link's namespace stays there.
    if (c.lossy && lossyNs_ >= 0) {
      // There is no co_await between the two setns calls, so no other coroutine can run on this
      // thread, and open sockets in the wrong namespace, in between.
      if (setns(lossyNs_, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      s->link->prepare();
      setns(homeNs_, CLONE_NEWNET);
    }
    co_await s->link->open(ep.port, population_.Clients()[static_cast<std::size_t>(i)].name,
                           ep.source, ep.host);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  guard.cancel();
  // The slot is given back on success and failure alike, and both paths end by pumping the queue.
  --connecting_;
  // Opening can succeed although the server refused the sign-in, because ready accepts either
  // answer.
  if (failure.empty() && !s->protocol->signedIn) failure = "refused: " + s->protocol->refusal;
  if (!failure.empty()) {
    s->protocol->Detach();
    s->link->close();
    (failure.rfind("refused", 0) == 0 ? counters_.refused : counters_.connectFailures)++;
    if (std::getenv("SOAK_DEBUG")) std::fprintf(stderr, "s%d: %s\n", i, failure.c_str());
    c.state = State::kOffline;
    // Backs off with jitter, as the client app does.
    c.failures = std::min(c.failures + 1, 4);
    // The wait doubles with consecutive failures: the first gives 1 to 2 s (a factor of 0.5 to 1
    // times 2), and from the fourth on it stays at 8 to 16 s.
    scheduleReturn(i, now() + uniform(0.5, 1.0) * (1 << c.failures));
    pumpConnects();
    co_return;
  }
  c.failures = 0;
  c.session = s;
  ledger_.Note(static_cast<std::uint32_t>(i), now(),
               "signed in on node " + std::to_string(c.node) + (c.lossy ? " (lossy)" : "") + " at");
  // Numbered across all clients, so the ledger can tell a delivery within one sign-in from one
  // that came after a reconnect; 0 is kept for "not signed in".
  s->epoch = c.epoch = ++epochs_;
  c.state = State::kOnline;
  counters_.signIns++;
  // Announces the client and its public key right after sign-in, ahead of any traffic it is asked
  // to send.
  VuruzMessage p;
  p.Type = "presence";
  p.Sender = population_.Clients()[static_cast<std::size_t>(i)].name;
  p.Status = "Online";
  p.PublicKey.assign(c.key.Public.begin(), c.key.Public.end());
  p.KeyFingerprint = e2ee::Fingerprint(c.key.Public);
  s->link->send(protocol::EncodeFrame(p));
  // Reading runs as its own coroutine. However it ends, by exception or not, the handler calls
  // onEnded, and the captured session stays alive until then.
  asio::co_spawn(ioc_, s->link->read([](std::uint64_t) {}),
                 [this, i, s](std::exception_ptr) { onEnded(i, s); });
  pumpConnects();
}

// Runs when a session's read loop ends, whoever closed it. A dropped client may already be back
// with a new session, so the pointers are compared before its state is changed.
void SoakClients::onEnded(int i, const std::shared_ptr<Session>& s) {
  s->protocol->Detach();
  s->link->close();
  auto& c = clients_[static_cast<std::size_t>(i)];
  if (c.session != s) return;  // dropped by the soak already
  c.session.reset();
  // Read before the state is overwritten below; it separates a sign-out the soak asked for from an
  // end it did not expect.
  bool leaving = c.state == State::kLeaving;
  ledger_.Note(static_cast<std::uint32_t>(i), now(),
               leaving ? "closed after its sign-out at" : "closed by the server at");
  c.state = State::kOffline;
  if (leaving) return;  // its return is scheduled
  // The server closed it (a node that died, a kick): back after a short, jittered wait.
  counters_.unexpectedEnds++;
  scheduleReturn(i, now() + uniform(0.2, 1.5));
}

// Queued events cannot be removed, so raising the generation makes earlier returns stale, and Tick
// skips them. The latest call for a client decides when it comes back.
void SoakClients::scheduleReturn(int i, double at) {
  auto& c = clients_[static_cast<std::size_t>(i)];
  events_.push(Event{at, i, EventKind::kReturn, ++c.returnGen});
}

// Draws one interval's worth of drops and sign-outs at random times. Shares are rounded to the
// nearest count: 0.02 of 130 clients is 2.6, so 3 drops. A client may be drawn more than once;
// Tick checks its state when the event fires.
void SoakClients::scheduleChurn(double from) {
  auto n = clients_.size();
  auto drops = static_cast<std::size_t>(options_.dropShare * static_cast<double>(n) + 0.5);
  auto outs = static_cast<std::size_t>(options_.signOutShare * static_cast<double>(n) + 0.5);
  for (std::size_t k = 0; k < drops; ++k)
    events_.push(Event{from + uniform(0, options_.interval), pick(n), EventKind::kDrop, 0});
  for (std::size_t k = 0; k < outs; ++k)
    events_.push(Event{from + uniform(0, options_.interval), pick(n), EventKind::kSignOut, 0});
}

// Needs a signed-in client, since the session is used unchecked. About half of the clients change
// node when there are several: the offset is at least 1 and less than the node count, so with 3
// nodes one on node 2 goes to 0 or 1.
void SoakClients::drop(int i) {
  auto& c = clients_[static_cast<std::size_t>(i)];
  counters_.drops++;
  ledger_.DroppedAbruptly(static_cast<std::uint32_t>(i), now());
  ledger_.Note(static_cast<std::uint32_t>(i), now(), "dropped at");
  // Moving the session out is what makes the later onEnded for it return early, so the drop is not
  // also counted as an unexpected end.
  auto s = std::move(c.session);
  s->protocol->Detach();
  s->link->close();
  c.state = State::kOffline;
  // Some come back on another node.
  if (options_.nodes > 1 && uniform(0, 1) < 0.5)
    c.node = (c.node + 1 + pick(static_cast<std::size_t>(options_.nodes - 1))) % options_.nodes;
  scheduleReturn(i, now() + uniform(0.5, 5));
}

// The session stays in place until the close completes; onEnded then finds kLeaving and schedules
// nothing, which is why the return is scheduled here.
void SoakClients::signOut(int i) {
  auto& c = clients_[static_cast<std::size_t>(i)];
  counters_.signOuts++;
  ledger_.Note(static_cast<std::uint32_t>(i), now(), "signed out at");
  c.state = State::kLeaving;
  c.session->link->closeGracefully();
  scheduleReturn(i, now() + uniform(5, 20));
}

// A socket's namespace is fixed when it is made, so clients that are signed in must reconnect to
// change links. Offline ones pick up the flag at their next connect.
void SoakClients::SetLossy(const std::vector<int>& list, bool lossy) {
  for (int i : list) {
    auto& c = clients_[static_cast<std::size_t>(i)];
    c.lossy = lossy;
    if (c.state == State::kOnline) {
      drop(i);
      // Replaces the longer wait that drop has just scheduled, whose event is now stale.
      scheduleReturn(i, now() + uniform(0.1, 1));
    }
  }
}

void SoakClients::Tick() {
  double t = now();
  if (churnOn_ && t >= nextChurn_) {
    scheduleChurn(std::max(t, nextChurn_));
    nextChurn_ = std::max(t, nextChurn_) + options_.interval;
  }
  if (!churnOn_) nextChurn_ = std::max(nextChurn_, t);
  while (!events_.empty() && events_.top().at <= t) {
    // Copied before the pop, which destroys the element; the handlers below may also push new
    // events.
    Event e = events_.top();
    events_.pop();
    auto& c = clients_[static_cast<std::size_t>(e.client)];
    switch (e.kind) {
      case EventKind::kReturn:
        // A newer return was scheduled after this one.
        if (e.gen != c.returnGen) break;
        if (c.state == State::kLeaving) {
          scheduleReturn(e.client, t + 1);  // its close is not through yet
        } else if (c.state == State::kOffline && !c.queuedToConnect) {
          c.queuedToConnect = true;
          toConnect_.push_back(e.client);
        }
        break;
      case EventKind::kDrop:
        // Churn events are drawn up to an interval ahead, so both the switch and the client's
        // state are checked again now.
        if (churnOn_ && c.state == State::kOnline) drop(e.client);
        break;
      case EventKind::kSignOut:
        if (churnOn_ && c.state == State::kOnline) signOut(e.client);
        break;
    }
  }
  pumpConnects();
  if (!actionsOn_) return;
  double rate = options_.actionsPerClient * static_cast<double>(clients_.size());
  // Counting from the start of the actions keeps fractions from being lost between ticks: at 100 a
  // second, 250 are due after 2.505 s. The backlog is capped near one second's worth: with 1000
  // due and 250 done, the count jumps to 899 and 101 are performed.
  auto due = static_cast<std::uint64_t>((t - actionsStart_) * rate);
  // After a stall (the tool's own thread held up) the backlog is not sent in one burst.
  if (due > actionsDone_ + static_cast<std::uint64_t>(rate) + 1)
    actionsDone_ = due - static_cast<std::uint64_t>(rate) - 1;
  for (; actionsDone_ < due; ++actionsDone_) act();
}

// The ledger compares this with the sign-in a message arrives in; 0 tells it the recipient was
// away.
std::uint32_t SoakClients::epochOf(int i) const {
  const auto& c = clients_[static_cast<std::size_t>(i)];
  return c.state == State::kOnline ? c.epoch : 0;
}

// The client must have a session; counting goes by message type.
void SoakClients::send(Client& c, const VuruzMessage& m) {
  counters_.sent[m.Type]++;
  c.session->link->send(protocol::EncodeFrame(m));
}

void SoakClients::sendChat(Client& c, int to) {
  const auto& me = population_.Clients()[static_cast<std::size_t>(c.index)];
  VuruzMessage m;
  m.Type = "msg";
  m.Sender = me.name;
  m.Recipient = population_.Clients()[static_cast<std::size_t>(to)].name;
  // Recorded before the frame is sent, so a status or delivery finds its entry. The body repeats
  // the id from its 17th character on, and substr would throw for an id shorter than 16.
  m.ID = ledger_.Sent(static_cast<std::uint32_t>(c.index), false, now(),
                      {{static_cast<std::uint32_t>(to), epochOf(to)}});
  m.Body = me.name + " " + m.ID.substr(16) + " " + padding_;
  send(c, m);
}

void SoakClients::sendGroup(Client& c, int group) {
  const auto& me = population_.Clients()[static_cast<std::size_t>(c.index)];
  const auto& g = population_.Groups()[static_cast<std::size_t>(group)];
  // Expected recipients are the group's members without the sender, each with its sign-in at this
  // moment.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> to;
  for (int m : g.members)
    if (m != c.index) to.emplace_back(static_cast<std::uint32_t>(m), epochOf(m));
  VuruzMessage m;
  m.Type = "msg";
  m.Sender = me.name;
  m.Recipient = g.id;
  m.ID = ledger_.Sent(static_cast<std::uint32_t>(c.index), true, now(), to);
  m.Body = me.name + " " + m.ID.substr(16) + " " + padding_;
  send(c, m);
  // send has counted this as a plain "msg"; the count is moved to the group's own entry.
  counters_.sent["msg"]--;
  counters_.sent["msg (group)"]++;
}

// Performs one action for a random client. If that client is not signed in or has no friends, the
// action is counted as skipped and not retried, so the achieved rate falls while clients are away.
void SoakClients::act() {
  auto& c = clients_[static_cast<std::size_t>(pick(clients_.size()))];
  const auto& me = population_.Clients()[static_cast<std::size_t>(c.index)];
  if (c.state != State::kOnline || me.friends.empty()) {
    counters_.skipped++;
    return;
  }
  const auto& mix = options_.mix;
  double total = mix.direct + mix.group + mix.presence + mix.mood + mix.typing + mix.friendRequest +
                 mix.keyRequest;
  // A weighted draw: weights are subtracted in turn and the first to bring r below zero wins. With
  // direct 5 and group 3, r = 6 becomes 1, then -2, so a group message is sent. A key request
  // takes what is left.
  double r = uniform(0, total);
  int aFriend = me.friends[static_cast<std::size_t>(pick(me.friends.size()))];
  VuruzMessage m;
  m.Sender = me.name;
  if ((r -= mix.direct) < 0) return sendChat(c, aFriend);
  if ((r -= mix.group) < 0) {
    // A client without groups sends a direct message instead, so its share of the mix is not lost.
    if (me.groups.empty()) return sendChat(c, aFriend);
    return sendGroup(c, me.groups[static_cast<std::size_t>(pick(me.groups.size()))]);
  }
  if ((r -= mix.presence) < 0) {
    m.Type = "status_update";
    m.Body = kPresences[pick(std::size(kPresences))];
  } else if ((r -= mix.mood) < 0) {
    m.Type = "status_update";
    m.Body = "mood " + std::to_string(rng_() % 1000);
    m.Status = "Online";
  } else if ((r -= mix.typing) < 0) {
    m.Type = "typing";
    m.Recipient = population_.Clients()[static_cast<std::size_t>(aFriend)].name;
  } else if ((r -= mix.friendRequest) < 0) {
    int n = static_cast<int>(clients_.size());
    // Picks from a quarter of the population starting half way round: of 100 clients, number 10
    // asks one of 60 to 84.
    int other = (c.index + n / 2 + pick(static_cast<std::size_t>(std::max(1, n / 4)))) % n;
    // Ordered, so that a request from either side counts as the same pair. asked_ remembers pairs,
    // and one that has been asked before is skipped.
    auto pair = std::minmax(c.index, other);
    if (other == c.index || population_.AreFriends(c.index, other) || !asked_.insert(pair).second)
      return (void)counters_.skipped++;
    m.Type = "friend_request";
    m.Recipient = population_.Clients()[static_cast<std::size_t>(other)].name;
  } else {
    m.Type = "key_request";
    m.Recipient = population_.Clients()[static_cast<std::size_t>(aFriend)].name;
  }
  send(c, m);
}

// Handles one decoded frame for client i. The session is passed along because a frame belongs to
// the sign-in it arrived in.
void SoakClients::onFrame(int i, const std::shared_ptr<Session>& s, std::string_view frame) {
  auto decoded = protocol::DecodeJson(frame);
  if (!decoded.message) {
    counters_.received["(unreadable)"]++;
    return;
  }
  const VuruzMessage& m = *decoded.message;
  counters_.received[m.Type]++;
  auto& c = clients_[static_cast<std::size_t>(i)];
  const auto& me = population_.Clients()[static_cast<std::size_t>(i)];
  double t = now();
  if (m.Type == "msg" || m.Type == "convo_msg") {
    double sentAt = 0;
    // Uses the session's epoch for that reason. Ids from outside this run give -1 and do not count
    // towards recovery.
    long sender = ledger_.Received(static_cast<std::uint32_t>(i), s->epoch, m.ID, t, &sentAt);
    if (sender >= 0) noteDelivery(static_cast<int>(sender), i, sentAt);
  } else if (m.Type == "msg_status") {
    // A status concerns a message this client sent, so the client is passed as the sender.
    ledger_.Status(static_cast<std::uint32_t>(i), m.ID, m.Body);
  } else if (m.Type == "friend_request" || m.Type == "pending_requests") {
    // Requests are accepted without condition, whether they come singly or as a list of names
    // collected while the client was away.
    std::vector<std::string> from;
    if (m.Type == "friend_request")
      from.push_back(m.Sender);
    else if (m.Results)
      from = *m.Results;
    for (const auto& who : from) {
      VuruzMessage a;
      a.Type = "friend_accept";
      // The accept carries the requester's name in Sender.
      a.Sender = who;
      send(c, a);
    }
  } else if (m.Type == "key_request") {
    VuruzMessage p;
    p.Type = "presence";
    p.Sender = me.name;
    // Addressed to the one who asked, unlike the presence sent at sign-in, which has no recipient.
    p.Recipient = m.Sender;
    p.Status = "Online";
    p.PublicKey.assign(c.key.Public.begin(), c.key.Public.end());
    p.KeyFingerprint = e2ee::Fingerprint(c.key.Public);
    send(c, p);
  } else if (m.Type == "kicked") {
    // Just noted here; the client's state changes when the read loop ends and onEnded runs.
    counters_.kicked++;
    ledger_.Note(static_cast<std::uint32_t>(i), t, "kicked at");
  }
}

// Starts a new watch over all clients, signed in or not. One counts as recovered after a message
// it sent has arrived and one has arrived for it, both sent at or after `since`.
void SoakClients::WatchRecovery(double since) {
  recoverySince_ = since;
  notRecovered_ = 0;
  for (auto& c : clients_) {
    c.sentSince = c.gotSince = false;
    c.recovered = false;
    ++notRecovered_;
  }
}

std::string SoakClients::DescribeNotRecovered(std::size_t limit) const {
  std::string out;
  std::size_t n = 0;
  for (const auto& c : clients_) {
    if (c.recovered) continue;
    // Stops silently at the limit, so the text does not say that more clients follow.
    if (n++ == limit) break;
    const char* state = c.state == State::kOnline       ? "signed in"
                        : c.state == State::kConnecting ? "signing in"
                        : c.state == State::kLeaving    ? "signing out"
                                                        : "away";
    out += (out.empty() ? "" : "; ") +
           population_.Clients()[static_cast<std::size_t>(c.index)].name + " on node " +
           std::to_string(c.node) + ", " + state +
           (c.sentSince ? "" : ", nothing it sent arrived") +
           (c.gotSince ? "" : ", nothing arrived for it");
  }
  return out;
}

void SoakClients::noteDelivery(int sender, int receiver, double sentAt) {
  // A message from before the watch proves nothing about recovery, even if it arrives late.
  if (sentAt < recoverySince_) return;
  // Sets one flag and then tests for recovery. The test runs on repeated deliveries too, so a
  // client that was away when its second flag was set can still recover later; the counter goes
  // down once per client.
  auto mark = [this](Client& c, bool Client::*flag) {
    c.*flag = true;
    if (!c.recovered && c.sentSince && c.gotSince && c.state == State::kOnline) {
      c.recovered = true;
      --notRecovered_;
    }
  };
  mark(clients_[static_cast<std::size_t>(sender)], &Client::sentSince);
  mark(clients_[static_cast<std::size_t>(receiver)], &Client::gotSince);
}

// Sends a direct message from each signed-in client that has not recovered, independent of the
// random actions, so that recovery need not wait for chance.
void SoakClients::Probe() {
  for (auto& c : clients_) {
    if (c.recovered || c.state != State::kOnline) continue;
    const auto& me = population_.Clients()[static_cast<std::size_t>(c.index)];
    // A friend who still waits for a message first, else any friend who is signed in.
    int best = -1;
    // One delivery sets a flag at both ends, so a friend that has received nothing yet is
    // preferred over one that has.
    for (int f : me.friends) {
      const auto& fc = clients_[static_cast<std::size_t>(f)];
      if (fc.state != State::kOnline) continue;
      if (best < 0 || (!fc.gotSince && clients_[static_cast<std::size_t>(best)].gotSince)) best = f;
    }
    if (best >= 0) sendChat(c, best);
  }
}

void SoakClients::CloseAll() {
  for (auto& c : clients_)
    if (c.session) {
      // Detached first so that no frame calls back during the close. With the session reset, a
      // later onEnded returns early and schedules no return.
      c.session->protocol->Detach();
      c.session->link->close();
      c.session.reset();
      c.state = State::kOffline;
    }
  // A priority queue has no clear, so it is replaced by an empty one; pending returns and churn go
  // with it.
  events_ = {};
  toConnect_.clear();
  actionsOn_ = churnOn_ = false;
}

}  // namespace velto::soak
