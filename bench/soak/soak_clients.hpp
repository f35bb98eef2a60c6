#pragma once
// The soak's clients: every account of the population signs in and then, on one thread, does
// what the seeded random source draws (chat and group messages, presence and mood, typing,
// friend requests and accepts, key requests), answers what a client answers (friend requests,
// key requests, pings), and drops, signs out and comes back on a schedule.
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "asio/asio.hpp"
#include "crypto/e2ee/e2ee.hpp"
#include "ledger.hpp"
#include "load_link.hpp"
#include "protocol/vuruz_message.hpp"
#include "soak_population.hpp"

namespace velto::soak {

// Shares of the actions (they need not add up to one).
struct WorkloadMix {
  double direct = 0.45, group = 0.15, presence = 0.07, mood = 0.06, typing = 0.15,
         friendRequest = 0.04, keyRequest = 0.08;
};

struct ClientOptions {
  double actionsPerClient = 0.2;  // per second
  double dropShare = 0.05;        // of the clients, dropped without a close each interval
  double signOutShare = 0.02;     // of the clients, signing out for 5–20 s each interval
  double interval = 60;
  int bodyBytes = 200;
  int connectsInFlight = 64;
  std::uint64_t seed = 1;
  int nodes = 1;
  WorkloadMix mix;
};

// Where a client on `node` connects; lossy ones come over the lossy link.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string source;  // empty: any
};

struct ClientCounters {
  std::uint64_t signIns = 0, connectFailures = 0, refused = 0, unexpectedEnds = 0, kicked = 0;
  std::uint64_t drops = 0, signOuts = 0, skipped = 0;
  std::map<std::string, std::uint64_t> sent, received;
};

class SoakClients {
 public:
  using Clock = std::chrono::steady_clock;
  SoakClients(boost::asio::io_context& ioc, const Population& population, Ledger& ledger,
              ClientOptions options, std::function<Endpoint(int node, bool lossy)> endpointOf,
              Clock::time_point start);
  ~SoakClients();

  // Everyone who is away is (re)connected, a bounded number at a time.
  void SignInAll();
  int Online() const;
  int Count() const { return static_cast<int>(clients_.size()); }
  // Runs what is due: actions, drops, sign-outs and returns. Call often.
  void Tick();
  void SetActions(bool on) {
    actionsOn_ = on;
    actionsStart_ = now();
    actionsDone_ = 0;
  }
  void SetChurn(bool on) { churnOn_ = on; }
  // Times from here on count from `start`.
  void RestartClock(Clock::time_point start) {
    start_ = start;
    nextChurn_ = 0;
  }

  // From `since` on, a client counts as back once it is signed in, a message it sent after
  // `since` has arrived and it has received one sent after `since`.
  void WatchRecovery(double since);
  int NotRecovered() const { return notRecovered_; }
  // Up to `limit` of the clients not back yet, each with what it still lacks.
  std::string DescribeNotRecovered(std::size_t limit) const;
  // One message from each client not back yet to a friend who is signed in.
  void Probe();

  // The network namespace lossy clients open their sockets in (an open fd), and which
  // clients take that link: each is dropped and comes back over it, or off it.
  void SetLossyNamespace(int fd) { lossyNs_ = fd; }
  void SetLossy(const std::vector<int>& clients, bool lossy);
  // Clients currently signed in on `node`.
  std::vector<int> OnNode(int node) const;

  const ClientCounters& Counters() const { return counters_; }
  void CloseAll();
  double now() const;

 private:
  enum class State { kOffline, kConnecting, kOnline, kLeaving };
  struct Session;
  struct Client {
    int index = 0;
    State state = State::kOffline;
    int node = 0;
    bool lossy = false;
    bool queuedToConnect = false;
    std::uint32_t epoch = 0;
    std::uint32_t returnGen = 0;
    int failures = 0;
    std::shared_ptr<Session> session;
    e2ee::KeyPair key;
    bool sentSince = false, gotSince = false, recovered = true;
  };
  enum class EventKind { kReturn, kDrop, kSignOut };
  struct Event {
    double at;
    int client;
    EventKind kind;
    std::uint32_t gen;
    bool operator>(const Event& o) const { return at > o.at; }
  };

  boost::asio::awaitable<void> connect(int i);
  void onFrame(int i, const std::shared_ptr<Session>& s, std::string_view frame);
  void onEnded(int i, const std::shared_ptr<Session>& s);
  void scheduleReturn(int i, double at);
  void scheduleChurn(double from);
  void drop(int i);
  void signOut(int i);
  void act();
  void send(Client& c, const protocol::VuruzMessage& m);
  void sendChat(Client& c, int to);
  void sendGroup(Client& c, int group);
  void noteDelivery(int sender, int receiver, double sentAt);
  void pumpConnects();
  std::uint32_t epochOf(int i) const;
  int pick(std::size_t n) { return static_cast<int>(rng_() % n); }
  double uniform(double a, double b) { return std::uniform_real_distribution<>(a, b)(rng_); }

  boost::asio::io_context& ioc_;
  const Population& population_;
  Ledger& ledger_;
  ClientOptions options_;
  std::function<Endpoint(int, bool)> endpointOf_;
  Clock::time_point start_;
  std::mt19937_64 rng_;
  std::vector<Client> clients_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
  std::deque<int> toConnect_;
  int connecting_ = 0;
  std::uint32_t epochs_ = 0;
  bool actionsOn_ = false, churnOn_ = false;
  double actionsStart_ = 0, nextChurn_ = 0;
  std::uint64_t actionsDone_ = 0;
  std::set<std::pair<int, int>> asked_;
  double recoverySince_ = 0;
  int notRecovered_ = 0;
  int homeNs_ = -1, lossyNs_ = -1;
  std::string padding_;
  ClientCounters counters_;
};

}  // namespace velto::soak
