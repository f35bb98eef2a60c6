// relay_load: drives a relay server with signed-in pairs exchanging 1 KiB envelopes over
// WebSocket on loopback, and prints delivered messages per second and latency. It speaks to
// either the Vuruz or nats-server (a small adapter per protocol), so both are measured by the
// same client code on the same machine.
//
//   relay_load --server vuruz --pairs 100 --processes 10 --seconds 5
//   relay_load --server nats --pairs 1 --window 1
//   relay_load --server vuruz --pairs 100 --processes 10 --rate 2000   (msgs/s per pair)
//   relay_load --server vuruz --idle 10000                              (memory per connection)
//   relay_load --server vuruz --idle 50000 --nodes 3 --processes 6      (more connections than
//   one process may open here)
//   relay_load --server vuruz --rate 4000 --server-cpus 0-7 --client-cpus 8-14
//   (the server and the clients on cores of their own, as on separate machines)
//   relay_load --server vuruz --nodes 3 --pairs 100 --processes 10      (three nodes: NATS,
//   PostgreSQL)
//   relay_load --server vuruz --nodes 2 --cross --pairs 1 --window 1    (every message crosses
//   nodes)
//   relay_load --server vuruz --storm 10000 --processes 8     (a sign-in storm: that many
//   clients signing in at the same moment, as after a restart, with the password hash of the
//   default settings; clients told to come back later do so, as the desktop client does; they
//   come back with the tickets of their sign-in before it, or with --cold without any)
//
// With --nodes, the Vuruz runs as that many nodes on one PostgreSQL and one nats-server of the
// run's own; client process w signs its senders in on node w mod N, and its receivers on the same
// node, or with --cross on the next one, so every message takes a hop between nodes.
//
// The clients frame WebSocket by hand (load_link.cpp): what one turn of a worker's loop sends on a
// link goes out in one write, and one read takes many frames, so the tool costs less than the
// servers it measures. RELAY_LOAD_LOG=<file> keeps the Vuruz's log of the run there.
//
// Each run starts its own server on a free loopback port (vuruz from its build, nats-server from
// PATH with a temporary config), spreads the pairs over client processes (each re-runs this
// program as a worker), and stops everything at the end. Everything is bounded: a fixed number
// of pairs, a fixed duration, timeouts on every wait.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio.hpp"
#include "load_link.hpp"
#include "process_stats.hpp"
#include "server/accounts/password_hasher.hpp"
#include "server/accounts/resume_ticket.hpp"
#include "server/storage/postgres/pg_storage.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"
#include "server/wire/validation.hpp"
#include "service_process.hpp"
#include "sign_in_storm.hpp"
#include "vuruz_process.hpp"

extern char** environ;

namespace {

using namespace velto::net;
using velto::bench::LoadLink;
using velto::bench::LoadProtocol;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t kPayloadBytes = 1024;
constexpr const char* kPassword = "load-password-1";

struct Options {
  std::string server = "vuruz";  // or "nats"
  int pairs = 1;
  int processes = 1;
  int window = 100;         // messages in flight per pair
  double rate = 0;          // messages per second per pair; 0: as fast as the window allows
  double seconds = 3;       // measured time, after a short warm-up
  int idle = 0;             // instead of relaying: hold this many signed-in idle connections
  int storm = 0;            // instead of relaying: this many clients signing in at once
  double stormLimit = 120;  // seconds the storm's clients keep trying
  double startAt = 0;       // worker: the storm's start, in ms of the system clock
  bool cold = false;        // storm clients without tickets: every sign-in checks a password
  std::string tickets;      // worker: the file of the storm's tickets, one a line
  int ioThreads = 0;        // the Vuruz's; 0: its default
  int nodes = 0;            // 0: one node on SQLite; else nodes on PostgreSQL and NATS
  bool cross = false;       // receivers on another node than their senders
  std::string serverCpus, clientCpus;  // e.g. "0-7", "8-14"; empty: wherever the kernel likes
  // Worker mode, set by the parent.
  bool worker = false;
  int port = 0;
  int peerPort = 0;  // where the receivers sign in; 0: the same port
  int firstPair = 0;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "relay_load: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--server")
      o.server = next();
    else if (a == "--pairs")
      o.pairs = std::stoi(next());
    else if (a == "--processes")
      o.processes = std::stoi(next());
    else if (a == "--window")
      o.window = std::stoi(next());
    else if (a == "--rate")
      o.rate = std::stod(next());
    else if (a == "--seconds")
      o.seconds = std::stod(next());
    else if (a == "--idle")
      o.idle = std::stoi(next());
    else if (a == "--storm")
      o.storm = std::stoi(next());
    else if (a == "--storm-limit")
      o.stormLimit = std::stod(next());
    else if (a == "--start-at")
      o.startAt = std::stod(next());
    else if (a == "--cold")
      o.cold = true;
    else if (a == "--tickets")
      o.tickets = next();
    else if (a == "--io-threads")
      o.ioThreads = std::stoi(next());
    else if (a == "--nodes")
      o.nodes = std::stoi(next());
    else if (a == "--cross")
      o.cross = true;
    else if (a == "--server-cpus")
      o.serverCpus = next();
    else if (a == "--client-cpus")
      o.clientCpus = next();
    else if (a == "--peer-port")
      o.peerPort = std::stoi(next());
    else if (a == "--worker")
      o.worker = true;
    else if (a == "--port")
      o.port = std::stoi(next());
    else if (a == "--first-pair")
      o.firstPair = std::stoi(next());
    else
      die("unknown argument " + a + " (see the comment at the top of relay_load.cpp)");
  }
  if (o.server != "vuruz" && o.server != "nats") die("--server is vuruz or nats");
  if (o.pairs < 1 || o.processes < 1 || o.window < 1 || o.seconds <= 0 || o.seconds > 120 ||
      o.pairs > 5000 || o.idle < 0 || o.idle > 60000 || o.storm < 0 || o.storm > 60000 ||
      o.stormLimit <= 0 || o.stormLimit > 600 || (o.storm && (o.idle || o.nodes)) || o.nodes < 0 ||
      o.nodes > 16 || (o.nodes > 0 && o.server != "vuruz") || (o.cross && o.nodes < 2))
    die("values out of range");
  if (!o.idle && !o.storm) o.processes = std::min(o.processes, o.pairs);
  // Idle connections over nodes: each node gets the same share.
  if (o.idle && o.nodes > 0 && o.processes % o.nodes != 0)
    die("with --idle and --nodes, --processes is a multiple of --nodes");
  return o;
}

std::string sender(int pair) {
  return "la" + std::to_string(pair);
}
std::string receiver(int pair) {
  return "lb" + std::to_string(pair);
}

// ---- Protocol adapters: what goes on the wire for each server -----------------------------

// The payload both servers carry: the envelope a client would send, 1 KiB of body with the
// sequence number in front.
std::string envelope(int pair, std::uint64_t seq) {
  std::string body = std::to_string(seq) + "|";
  body.resize(kPayloadBytes, 'x');
  return "{\"type\":\"msg\",\"sender\":\"" + sender(pair) + "\",\"recipient\":\"" + receiver(pair) +
         "\",\"body\":\"" + body + "\"}\n";
}

// The sequence number in an envelope as it arrives; false when the frame is something else.
bool sequenceOf(std::string_view frame, std::uint64_t& seq) {
  static constexpr std::string_view kBody = "\"body\":\"";
  auto at = frame.find(kBody);
  if (at == std::string_view::npos || frame.find("\"msg\"") == std::string_view::npos) return false;
  const char* p = frame.data() + at + kBody.size();
  return std::from_chars(p, frame.data() + frame.size(), seq).ec == std::errc{};
}

class VuruzProtocol final : public LoadProtocol {
 public:
  std::string_view path() const override { return "/ws"; }
  bool binary() const override { return false; }
  std::vector<std::string> hello(const std::string& user) override {
    return {"{\"type\":\"auth\",\"sender\":\"" + user + "\",\"body\":\"" + kPassword + "\"}"};
  }
  bool ready(std::string_view r) override {
    return r.find("\"auth_result\"") != std::string_view::npos &&
           r.find("\"status\":\"ok\"") != std::string_view::npos;
  }
  std::string publish(int pair, std::uint64_t seq) override { return envelope(pair, seq); }
  // One WebSocket message is one envelope.
  void feed(std::string&, std::string_view message,
            const std::function<void(std::uint64_t)>& onMessage,
            const std::function<void(std::string_view)>&) override {
    std::uint64_t seq;
    if (sequenceOf(message, seq)) onMessage(seq);
  }
};

// NATS over WebSocket: the text protocol as a byte stream in binary frames. A user is the
// subject "u.<name>".
class NatsProtocol final : public LoadProtocol {
 public:
  std::string_view path() const override { return "/"; }
  bool binary() const override { return true; }
  std::vector<std::string> hello(const std::string& user) override {
    return {"CONNECT {\"verbose\":false,\"pedantic\":false,\"protocol\":1}\r\nSUB u." + user +
            " 1\r\nPING\r\n"};
  }
  bool ready(std::string_view r) override { return r.find("PONG\r\n") != std::string_view::npos; }
  std::string publish(int pair, std::uint64_t seq) override {
    std::string payload = envelope(pair, seq);
    return "PUB u." + receiver(pair) + " " + std::to_string(payload.size()) + "\r\n" + payload +
           "\r\n";
  }
  void feed(std::string& b, std::string_view message,
            const std::function<void(std::uint64_t)>& onMessage,
            const std::function<void(std::string_view)>& reply) override {
    b += message;
    std::size_t at = 0;
    for (;;) {
      auto eol = b.find("\r\n", at);
      if (eol == std::string::npos) break;
      std::string_view line(b.data() + at, eol - at);
      if (line.rfind("MSG ", 0) == 0) {
        auto space = line.rfind(' ');
        std::size_t size = 0;
        std::from_chars(line.data() + space + 1, line.data() + line.size(), size);
        if (b.size() < eol + 2 + size + 2) break;  // the payload is still coming
        std::uint64_t seq;
        if (sequenceOf(std::string_view(b.data() + eol + 2, size), seq)) onMessage(seq);
        at = eol + 2 + size + 2;
        continue;
      }
      if (line == "PING") reply("PONG\r\n");
      at = eol + 2;
    }
    b.erase(0, at);
  }
};

// ---- Latency histogram: 10 µs buckets up to 100 ms ---------------------------------------

struct Histogram {
  static constexpr int kBuckets = 10000;
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(kBuckets + 1, 0);
  void add(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    counts[static_cast<std::size_t>(std::min<long long>(us / 10, kBuckets))]++;
  }
  std::uint64_t total() const {
    std::uint64_t n = 0;
    for (auto c : counts) n += c;
    return n;
  }
  double percentileUs(double p) const {
    std::uint64_t n = total(), seen = 0;
    if (!n) return 0;
    for (int i = 0; i <= kBuckets; ++i) {
      seen += counts[i];
      if (static_cast<double>(seen) >= p * static_cast<double>(n)) return i * 10.0 + 5;
    }
    return kBuckets * 10.0;
  }
};

// ---- Worker: a few pairs on one thread -----------------------------------------------------

struct Pair {
  int index = 0;
  std::shared_ptr<LoadLink> from, to;
  std::uint64_t next = 0;      // next sequence number to send
  std::uint64_t received = 0;  // in order; the window is next - received
  std::vector<Clock::time_point> sentAt;
  std::uint64_t scheduled = 0;  // paced slots so far, sent or skipped
};

int runWorker(const Options& o) {
  asio::io_context ioc(1);
  std::unique_ptr<LoadProtocol> protocol;
  if (o.server == "nats")
    protocol = std::make_unique<NatsProtocol>();
  else
    protocol = std::make_unique<VuruzProtocol>();
  int count = o.pairs;
  std::vector<Pair> pairs(static_cast<std::size_t>(count));
  Histogram latency;
  std::uint64_t delivered = 0;
  bool measuring = false, stopping = false;
  std::string failure;
  const std::size_t ring = static_cast<std::size_t>(std::max(o.window, 1)) + 1;

  auto sendOne = [&](Pair& p) {
    p.sentAt[p.next % ring] = Clock::now();
    p.from->send(protocol->publish(p.index, p.next));
    ++p.next;
  };
  auto canSend = [&](const Pair& p) {
    return !stopping && p.next - p.received < static_cast<std::uint64_t>(o.window);
  };
  // Paced sending: one timer for the whole worker ticks every kTick, and each pair sends what
  // its rate has made due since the start; a slot its window has no room for is skipped.
  // Messages a tick makes due for one link go out in one write, as they would from a client
  // that sends in bursts; a timer per message would cost the tool more than the servers.
  // Each pair starts at its own point of the period, as independent clients would: in step,
  // every pair of a worker would send on the same tick, and the worker's own turn through
  // all its links would count as the server's latency.
  asio::steady_timer pacer(ioc);
  auto pace = [&]() -> asio::awaitable<void> {
    constexpr auto kTick = std::chrono::microseconds(250);
    auto start = Clock::now(), at = start;
    while (!stopping) {
      at += kTick;
      pacer.expires_at(at);
      error_code ec;
      co_await pacer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      double periods = std::chrono::duration<double>(Clock::now() - start).count() * o.rate;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        double phase = static_cast<double>(i) / static_cast<double>(pairs.size());
        auto due = static_cast<std::uint64_t>(periods + phase);
        for (; p.scheduled < due; ++p.scheduled)
          if (canSend(p)) sendOne(p);
      }
    }
  };

  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Every link first, so that no message is sent before its receiver is subscribed.
        for (int i = 0; i < count; ++i) {
          Pair& p = pairs[static_cast<std::size_t>(i)];
          p.index = o.firstPair + i;
          p.sentAt.resize(ring);
          p.from = std::make_shared<LoadLink>(ioc, *protocol);
          p.to = std::make_shared<LoadLink>(ioc, *protocol);
          std::string source = "127.0.0." + std::to_string(1 + (p.index % 8));
          co_await p.from->open(o.port, sender(p.index), source);
          co_await p.to->open(o.peerPort ? o.peerPort : o.port, receiver(p.index), source);
        }
        for (auto& p : pairs) {
          asio::co_spawn(ioc, p.to->read([&, pp = &p](std::uint64_t seq) {
            Pair& q = *pp;
            if (seq >= q.next) return;
            if (measuring) {
              ++delivered;
              latency.add(Clock::now() - q.sentAt[seq % ring]);
            }
            q.received = std::max(q.received, seq + 1);
            if (o.rate <= 0 && canSend(q)) sendOne(q);
          }),
                         asio::detached);
          asio::co_spawn(ioc, p.from->read([](std::uint64_t) {}), asio::detached);
          if (o.rate <= 0)
            while (canSend(p)) sendOne(p);
        }
        if (o.rate > 0) asio::co_spawn(ioc, pace(), asio::detached);
        asio::steady_timer t(ioc);
        t.expires_after(std::chrono::milliseconds(500));  // warm-up
        co_await t.async_wait(asio::use_awaitable);
        measuring = true;
        auto start = Clock::now();
        t.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds)));
        co_await t.async_wait(asio::use_awaitable);
        measuring = false;
        stopping = true;
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("RESULT delivered=%llu seconds=%.3f hist=",
                    static_cast<unsigned long long>(delivered), secs);
        for (int i = 0; i <= Histogram::kBuckets; ++i)
          if (latency.counts[i])
            std::printf("%d:%llu,", i, static_cast<unsigned long long>(latency.counts[i]));
        std::printf("\n");
        std::fflush(stdout);
        pacer.cancel();
        for (auto& p : pairs) {
          p.from->close();
          p.to->close();
        }
        ioc.stop();
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          failure = x.what();
        }
        ioc.stop();
      });
  // The whole run is bounded: a stuck server cannot keep a worker alive.
  auto deadline = std::chrono::duration<double>(o.seconds + 60 + count * 0.05);
  asio::steady_timer guard(ioc);
  guard.expires_after(std::chrono::duration_cast<Clock::duration>(deadline));
  guard.async_wait([&](error_code ec) {
    if (!ec) {
      failure = "timed out";
      ioc.stop();
    }
  });
  ioc.run();
  if (!failure.empty()) die("worker: " + failure);
  return 0;
}

// ---- Where processes run ------------------------------------------------------------------

// A CPU list as taskset takes it: "0-7", "1,3,8-11".
cpu_set_t cpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = -1, last = -1;
    if (std::sscanf(item.c_str(), "%d-%d", &first, &last) == 1) last = first;
    if (first < 0 || last < first || last >= CPU_SETSIZE) die("bad CPU list " + text);
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Every thread the process has now; threads it starts later inherit their creator's cores.
void pinProcess(pid_t pid, const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set = cpuList(cpus);
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    if (sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set) != 0)
      die("cannot pin process " + std::to_string(pid) + " to " + cpus);
}

// ---- Servers -------------------------------------------------------------------------------

// CPU time of the children waited for so far (the client processes once they have ended).
double childrenCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_CHILDREN, &use);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// The whole machine's CPU counters (busy and all jiffies) from /proc/stat: what share of the
// cores a run kept busy, the server and the clients together with everything else.
struct MachineTicks {
  double busy = 0, all = 0;
};
MachineTicks machineTicks() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  MachineTicks t;
  double value = 0;
  // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
  for (int i = 0; i < 8 && stat >> value; ++i) {
    t.all += value;
    if (i != 3 && i != 4) t.busy += value;
  }
  return t;
}

// Accounts (and the friendship of each pair) written straight into a fresh database, in one
// transaction: registering tens of thousands through the front door would measure the mail.
void seedAccounts(const std::filesystem::path& db, const std::vector<std::string>& names, int pairs,
                  const velto::server::PasswordHashSettings& hashing) {
  std::string error;
  if (!velto::server::SqliteStorage::Open(db.string(), error)) die("database: " + error);
  // One hash for all: the same password, and checking it costs the same.
  std::string hash = velto::server::PasswordHasher(hashing).Hash(kPassword);
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) die("database: cannot open");
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(h,
                     "INSERT INTO users (name, name_key, email, password_hash, verified, "
                     "created_at) VALUES (?, ?, ?, ?, 1, 0)",
                     -1, &add, nullptr);
  for (const auto& n : names) {
    std::string email = n + "@load.test";
    sqlite3_bind_text(add, 1, n.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 2, n.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 3, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(add, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(add) != SQLITE_DONE) die(std::string("seeding: ") + sqlite3_errmsg(h));
    sqlite3_reset(add);
  }
  sqlite3_finalize(add);
  for (int i = 0; i < pairs; ++i) {
    std::string a = sender(i), b = receiver(i);
    std::string sql =
        "INSERT INTO friendships (user_id, friend_id) SELECT x.id, y.id FROM users "
        "x, users y WHERE (x.name_key = '" +
        a + "' AND y.name_key = '" + b + "') OR (x.name_key = '" + b + "' AND y.name_key = '" + a +
        "')";
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  }
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) die("seeding failed");
  sqlite3_close(h);
}

// The password hash every seeded account shares.
std::string storedHash(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) die("database: cannot open");
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(h, "SELECT password_hash FROM users LIMIT 1", -1, &q, nullptr);
  std::string hash;
  if (sqlite3_step(q) == SQLITE_ROW)
    hash = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(h);
  if (hash.empty()) die("no seeded account");
  return hash;
}

// The same accounts and friendships in a PostgreSQL database shared by the nodes.
// The pairs' accounts and friendships, or `idle` accounts without friends.
void seedPostgres(const std::string& url, int pairs, int idle) {
  std::string error;
  auto db = velto::server::PgStorage::Open(url, 2, error);
  if (!db) die("database: " + error);
  velto::server::PasswordHashSettings fast{1, 8192};
  velto::server::Account a;
  a.passwordHash = velto::server::PasswordHasher(fast).Hash(kPassword);
  a.verified = true;
  auto create = [&](const std::string& n) {
    a.name = n;
    a.email = n + "@load.test";
    if (db->CreateAccount(a, 0) != velto::server::CreateAccountResult::Created)
      die("seeding " + n + " failed");
  };
  if (idle) {
    for (int i = 0; i < idle; ++i) create("li" + std::to_string(i));
    return;
  }
  for (int i = 0; i < pairs; ++i) {
    create(sender(i));
    create(receiver(i));
    if (!db->AddFriendship(sender(i), receiver(i))) die("seeding a friendship failed");
  }
}

class NatsServer {
 public:
  explicit NatsServer(const std::filesystem::path& dir) {
    port_ = freePort();
    auto conf = dir / "nats.conf";
    std::ofstream(conf) << "listen: 127.0.0.1:" << freePort()
                        << "\nwebsocket {\n  listen: \"127.0.0.1:" << port_
                        << "\"\n  no_tls: true\n}\nmax_payload: 4MB\n";
    std::string bin = "nats-server", c = "-c", path = conf.string();
    char* argv[] = {bin.data(), c.data(), path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "nats.log").c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, "nats-server", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) die("cannot start nats-server (apt-get install nats-server)");
    for (int i = 0; i < 100 && !answers(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!answers(port_)) die("nats-server did not start");
  }
  ~NatsServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  static int freePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  static bool answers(int port) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
              ec);
    return !ec;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// ---- Parent: start the server, the workers, and add up their results ---------------------

struct Totals {
  std::uint64_t delivered = 0;
  double seconds = 0;
  Histogram latency;
};

struct WorkerProcess {
  pid_t pid;
  FILE* out;    // its standard output
  int in = -1;  // its standard input, when asked for: closing it ends the worker
};

// Starts this program again with `args` (args[0] is its path). The pipes are close-on-exec, so
// a later worker never holds an earlier one's ends open.
WorkerProcess spawnWorker(std::vector<std::string> args, bool withInput) {
  int out[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (withInput && pipe2(in, O_CLOEXEC) != 0)) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (withInput) close(in[0]);
  return {pid, fdopen(out[0], "r"), in[1]};
}

// Client process w uses node w mod N (and its receivers the next node with --cross).
Totals runWorkers(const Options& o, const std::vector<int>& ports, const char* self) {
  std::vector<pid_t> pids;
  std::vector<FILE*> outputs;
  int per = o.pairs / o.processes, extra = o.pairs % o.processes, first = 0;
  for (int w = 0; w < o.processes; ++w) {
    int n = per + (w < extra ? 1 : 0);
    int port = ports[static_cast<std::size_t>(w) % ports.size()];
    int peer = ports[(static_cast<std::size_t>(w) + (o.cross ? 1 : 0)) % ports.size()];
    std::vector<std::string> args = {self,           "--worker",
                                     "--server",     o.server,
                                     "--port",       std::to_string(port),
                                     "--peer-port",  std::to_string(peer),
                                     "--first-pair", std::to_string(first),
                                     "--pairs",      std::to_string(n),
                                     "--window",     std::to_string(o.window),
                                     "--rate",       std::to_string(o.rate),
                                     "--seconds",    std::to_string(o.seconds)};
    first += n;
    WorkerProcess worker = spawnWorker(args, false);
    pids.push_back(worker.pid);
    outputs.push_back(worker.out);
  }
  Totals t;
  for (std::size_t w = 0; w < pids.size(); ++w) {
    char line[1 << 16];
    std::string all;
    while (fgets(line, sizeof line, outputs[w])) all += line;
    fclose(outputs[w]);
    int status = 0;
    waitpid(pids[w], &status, 0);
    auto at = all.find("RESULT ");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die("a worker failed");
    unsigned long long delivered = 0;
    double seconds = 0;
    std::sscanf(all.c_str() + at, "RESULT delivered=%llu seconds=%lf", &delivered, &seconds);
    t.delivered += delivered;
    t.seconds = std::max(t.seconds, seconds);
    auto hist = all.find("hist=", at);
    std::istringstream in(all.substr(hist + 5));
    std::string item;
    while (std::getline(in, item, ',')) {
      auto colon = item.find(':');
      if (colon == std::string::npos) continue;
      t.latency.counts[std::stoul(item.substr(0, colon))] += std::stoull(item.substr(colon + 1));
    }
  }
  return t;
}

// Idle connections "li<first>"... signed in one after another: sign-ins in flight stay within
// the server's per-address bounds. Each keeps reading, so pings are answered.
asio::awaitable<void> openIdle(asio::io_context& ioc, LoadProtocol& protocol, int port, int first,
                               int count, std::vector<std::shared_ptr<LoadLink>>& links) {
  for (int n = first; n < first + count; ++n) {
    auto l = std::make_shared<LoadLink>(ioc, protocol);
    co_await l->open(port, "li" + std::to_string(n), "127.0.0." + std::to_string(1 + n % 8));
    asio::co_spawn(ioc, l->read([](std::uint64_t) {}), asio::detached);
    links.push_back(std::move(l));
  }
}

// Runs `body` on `ioc` to its end, then closes the links; a failure ends the program.
void runIdleBody(asio::io_context& ioc, std::function<asio::awaitable<void>()> body,
                 std::vector<std::shared_ptr<LoadLink>>& links, const char* what) {
  std::string failure;
  asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        failure = x.what();
      }
    }
    for (auto& l : links) l->close();
    ioc.stop();
  });
  ioc.run();
  if (!failure.empty())
    die(std::string(what) + ": " + failure + " after " + std::to_string(links.size()));
}

// Signed-in connections that do nothing, for the server's memory per connection.
void runIdle(const Options& o, int port, pid_t serverPid) {
  asio::io_context ioc(1);
  std::unique_ptr<LoadProtocol> protocol;
  if (o.server == "nats")
    protocol = std::make_unique<NatsProtocol>();
  else
    protocol = std::make_unique<VuruzProtocol>();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = velto::bench::ProcessRssKiB(serverPid);
  std::vector<std::shared_ptr<LoadLink>> links;
  runIdleBody(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await openIdle(ioc, *protocol, port, 0, o.idle, links);
        asio::steady_timer t(ioc);
        t.expires_after(std::chrono::seconds(1));
        co_await t.async_wait(asio::use_awaitable);
        long after = velto::bench::ProcessRssKiB(serverPid);
        std::printf(
            "%-6s idle signed-in connections: %d, server RSS %ld -> %ld KiB, %.2f KiB each\n",
            o.server.c_str(), o.idle, before, after, static_cast<double>(after - before) / o.idle);
      },
      links, "idle");
}

void raiseFileLimit(std::size_t wanted) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < wanted) {
    l.rlim_cur = std::min<rlim_t>(wanted, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

// Worker for idle connections spread over processes: opens its share, says "CONNECTED", and
// holds them (answering pings) until its standard input closes.
int runIdleWorker(const Options& o) {
  raiseFileLimit(static_cast<std::size_t>(o.idle + 64));
  asio::io_context ioc(1);
  VuruzProtocol protocol;
  std::vector<std::shared_ptr<LoadLink>> links;
  asio::posix::stream_descriptor input(ioc, ::dup(0));
  runIdleBody(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await openIdle(ioc, protocol, o.port, o.firstPair, o.idle, links);
        std::printf("CONNECTED %zu\n", links.size());
        std::fflush(stdout);
        char byte;
        error_code ec;
        while (!ec)
          co_await input.async_read_some(asio::buffer(&byte, 1),
                                         asio::redirect_error(asio::use_awaitable, ec));
      },
      links, "idle worker");
  return 0;
}

// Idle connections over several nodes and client processes: no process here may hold more than
// the open-file limit, so a count beyond it needs both.
void runIdleWorkers(const Options& o, const std::vector<int>& ports,
                    const std::vector<pid_t>& servers, const char* self) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = 0;
  for (pid_t p : servers) before += velto::bench::ProcessRssKiB(p);
  std::vector<WorkerProcess> workers;
  int per = o.idle / o.processes, extra = o.idle % o.processes, first = 0;
  for (int w = 0; w < o.processes; ++w) {
    int n = per + (w < extra ? 1 : 0);
    std::vector<std::string> args = {self,           "--worker",
                                     "--server",     "vuruz",
                                     "--idle",       std::to_string(n),
                                     "--first-pair", std::to_string(first),
                                     "--port",       std::to_string(ports[w % ports.size()])};
    first += n;
    workers.push_back(spawnWorker(args, true));
  }
  std::size_t connected = 0;
  for (auto& w : workers) {
    char line[256];
    std::size_t n = 0;
    if (!fgets(line, sizeof line, w.out) || std::sscanf(line, "CONNECTED %zu", &n) != 1)
      die("an idle worker failed");
    connected += n;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = 0;
  for (pid_t p : servers) after += velto::bench::ProcessRssKiB(p);
  std::printf(
      "vuruz  x%zu idle signed-in connections: %zu over %d process(es), server RSS %ld -> %ld "
      "KiB, %.2f KiB each\n",
      servers.size(), connected, o.processes, before, after,
      static_cast<double>(after - before) / static_cast<double>(connected));
  for (auto& w : workers) {
    close(w.in);
    fclose(w.out);
    int status = 0;
    waitpid(w.pid, &status, 0);
  }
}

// A storm worker: its share of the clients, then one "STORM ..." line.
int runStormWorker(const Options& o) {
  raiseFileLimit(static_cast<std::size_t>(o.storm + 64));
  std::vector<std::string> tickets;
  if (!o.tickets.empty()) {
    std::ifstream in(o.tickets);
    std::string line;
    for (int i = 0; std::getline(in, line); ++i)
      if (i >= o.firstPair && i < o.firstPair + o.storm) tickets.push_back(line);
  }
  auto tally = velto::bench::RunStormClients(o.port, o.firstPair, o.storm, kPassword,
                                             std::move(tickets), o.startAt, o.stormLimit);
  std::printf("%s\n", tally.Encode().c_str());
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One ticket a line for the storm's users, as their sign-ins before the restart got them.
void writeStormTickets(const std::filesystem::path& dir, const std::string& key, int n) {
  velto::server::ResumeTickets tickets(key, 24 * 3600);
  if (!tickets.persistent()) die("cannot make the ticket key");
  std::string hash = storedHash(dir / "vuruz.db");
  std::ofstream out(dir / "tickets");
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 0; i < n; ++i)
    out << tickets.Issue(velto::server::NameKey(velto::bench::StormUser(i)), hash, now) << '\n';
}

// The storm's clients over processes, all starting at one moment a little ahead.
void runStorm(const Options& o, int port, pid_t serverPid, const char* self,
              const std::string& ticketFile) {
  double startAt =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      500;
  double cpuBefore = velto::bench::ProcessCpuSeconds(serverPid);
  MachineTicks machineBefore = machineTicks();
  std::vector<WorkerProcess> workers;
  int per = o.storm / o.processes, extra = o.storm % o.processes, first = 0;
  for (int w = 0; w < o.processes; ++w) {
    int n = per + (w < extra ? 1 : 0);
    workers.push_back(spawnWorker(
        {self, "--worker", "--storm", std::to_string(n), "--first-pair", std::to_string(first),
         "--port", std::to_string(port), "--start-at", std::to_string(startAt), "--storm-limit",
         std::to_string(o.stormLimit), "--tickets", ticketFile},
        false));
    first += n;
  }
  velto::bench::StormTally all;
  for (auto& w : workers) {
    std::string out;
    char line[1 << 16];
    while (fgets(line, sizeof line, w.out)) out += line;
    fclose(w.out);
    int status = 0;
    waitpid(w.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !velto::bench::StormTally::Decode(out, all))
      die("a storm worker failed");
  }
  MachineTicks machineAfter = machineTicks();
  double machine = machineAfter.all - machineBefore.all;
  const auto& at = all.signedInAt;
  double last = at.empty() ? 0 : *std::max_element(at.begin(), at.end());
  std::printf(
      "vuruz  sign-in storm (%s): %d clients over %d process(es): %zu signed in, p50 %.1f s, p99 "
      "%.1f s, last %.1f s; %ld times told to come back later, %ld other refusals; closed before "
      "their answer: %ld with a close frame, %ld without; %ld connections failed; server CPU "
      "%.1f s, machine %.0f%% busy\n",
      o.cold ? "first sign-ins, passwords checked" : "coming back with tickets", o.storm,
      o.processes, at.size(), percentile(at, 0.5), percentile(at, 0.99), last, all.deferred,
      all.refused, all.closedWithFrame, all.closedSilently, all.connectFailed,
      velto::bench::ProcessCpuSeconds(serverPid) - cpuBefore,
      machine > 0 ? 100.0 * (machineAfter.busy - machineBefore.busy) / machine : 0.0);
  std::printf("vuruz  all %d signed in within 60 s: %s\n", o.storm,
              static_cast<int>(at.size()) == o.storm && last <= 60 ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (o.worker) return o.storm ? runStormWorker(o) : o.idle ? runIdleWorker(o) : runWorker(o);
  raiseFileLimit(static_cast<std::size_t>(o.idle + o.storm + o.pairs * 2 + 1024));
  // The clients (this process and the workers it starts) on theirs; the server is moved once
  // it runs.
  pinProcess(getpid(), o.clientCpus);

  auto dir = velto::testing::MakeTempDir("relay-load");
  int port = 0;
  pid_t serverPid = -1;
  std::unique_ptr<velto::testing::VuruzProcess> vuruz;
  std::unique_ptr<NatsServer> nats;
  std::unique_ptr<velto::testing::PostgresServer> postgres;
  std::unique_ptr<velto::testing::NatsServer> bus;
  std::vector<std::unique_ptr<velto::testing::VuruzProcess>> nodes;
  std::vector<int> ports;
  if (o.nodes > 0) {
    postgres = std::make_unique<velto::testing::PostgresServer>();
    if (auto error = postgres->Start(); !error.empty()) die(error);
    bus = std::make_unique<velto::testing::NatsServer>();
    if (auto error = bus->Start(); !error.empty()) die(error);
    std::string url = postgres->CreateDatabase();
    if (url.empty()) die("cannot create the database");
    seedPostgres(url, o.pairs, o.idle);
    // The nodes seal every bus message, as in production.
    auto busKey = dir / "bus.key";
    std::ofstream(busKey) << "relay_load's own bus key, long enough to be taken\n";
    std::filesystem::permissions(
        busKey, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (int i = 0; i < o.nodes; ++i) {
      std::vector<std::string> args = {"--db",
                                       url,
                                       "--nats",
                                       bus->Url(),
                                       "--bus-key-file",
                                       busKey.string(),
                                       "--node-id",
                                       "n" + std::to_string(i),
                                       "--rate",
                                       "0",
                                       "--max-connections",
                                       std::to_string(o.idle + o.pairs * 2 + 100)};
      if (o.ioThreads > 0) {
        args.push_back("--io-threads");
        args.push_back(std::to_string(o.ioThreads));
      }
      nodes.push_back(
          std::make_unique<velto::testing::VuruzProcess>(dir / ("n" + std::to_string(i)), args));
      if (auto error = nodes.back()->Start(); !error.empty()) die(error);
      ports.push_back(nodes.back()->Port());
    }
  } else if (o.server == "vuruz") {
    std::vector<std::string> names;
    if (o.storm) {
      for (int i = 0; i < o.storm; ++i) names.push_back(velto::bench::StormUser(i));
    } else if (o.idle) {
      for (int i = 0; i < o.idle; ++i) names.push_back("li" + std::to_string(i));
    } else {
      for (int i = 0; i < o.pairs; ++i) {
        names.push_back(sender(i));
        names.push_back(receiver(i));
      }
    }
    // A storm checks passwords as the server's default settings hash them.
    seedAccounts(dir / "vuruz.db", names, o.idle || o.storm ? 0 : o.pairs,
                 o.storm ? velto::server::PasswordHashSettings{}
                         : velto::server::PasswordHashSettings{1, 8192});
    std::vector<std::string> args = {"--rate", "0", "--max-connections",
                                     std::to_string(o.idle + o.storm + o.pairs * 2 + 100)};
    if (o.ioThreads > 0) {
      args.push_back("--io-threads");
      args.push_back(std::to_string(o.ioThreads));
    }
    if (o.storm) {
      // The server's own default hashing, not the test harness's quick one.
      for (const char* a : {"--pwhash-opslimit", "0", "--pwhash-memlimit", "0"}) args.push_back(a);
      // The clients come back with the tickets of their sign-in before the restart: made here
      // with the key the server is started with.
      auto key = (dir / "ticket.key").string();
      args.push_back("--ticket-key-file");
      args.push_back(key);
      if (!o.cold) writeStormTickets(dir, key, o.storm);
    }
    vuruz = std::make_unique<velto::testing::VuruzProcess>(dir, args);
    if (auto error = vuruz->Start(); !error.empty()) die(error);
    port = vuruz->Port();
    serverPid = vuruz->Pid();
  } else {
    nats = std::make_unique<NatsServer>(dir);
    port = nats->Port();
    serverPid = nats->Pid();
  }

  if (o.storm) {
    runStorm(o, port, serverPid, argv[0], o.cold ? std::string() : (dir / "tickets").string());
    if (const char* logFile = std::getenv("RELAY_LOAD_LOG"); logFile && vuruz)
      std::ofstream(logFile) << vuruz->Log();
  } else if (o.idle && !nodes.empty()) {
    std::vector<pid_t> pids;
    for (auto& n : nodes) pids.push_back(n->Pid());
    runIdleWorkers(o, ports, pids, argv[0]);
  } else if (o.idle) {
    runIdle(o, port, serverPid);
  } else {
    if (ports.empty()) ports.push_back(port);
    if (serverPid > 0) pinProcess(serverPid, o.serverCpus);
    double cpuBefore = serverPid > 0 ? velto::bench::ProcessCpuSeconds(serverPid) : 0;
    double clientsBefore = childrenCpuSeconds();
    MachineTicks machineBefore = machineTicks();
    Totals t = runWorkers(o, ports, argv[0]);
    MachineTicks machineAfter = machineTicks();
    double rate = t.seconds > 0 ? static_cast<double>(t.delivered) / t.seconds : 0;
    if (serverPid > 0 && rate > 0) {
      // The server's CPU over the whole run (sign-in, warm-up, measured time) for about
      // rate x (warm-up + measured) messages: a rough cost per message, steadier than the rate
      // on a machine shared with other work. The clients' share shows how much of the machine
      // the tool itself took from the server.
      double cpu = velto::bench::ProcessCpuSeconds(serverPid) - cpuBefore;
      double clients = childrenCpuSeconds() - clientsBefore;
      double all = machineAfter.all - machineBefore.all;
      std::printf(
          "%-6s server CPU %.2f s over the run, about %.1f us per message; clients %.2f s; "
          "machine %.0f%% busy\n",
          o.server.c_str(), cpu, cpu * 1e6 / (rate * (o.seconds + 0.5)), clients,
          all > 0 ? 100.0 * (machineAfter.busy - machineBefore.busy) / all : 0.0);
    }
    std::printf(
        "%-6s%s pairs %d over %d process(es), window %d, rate %s: %.0f msg/s delivered, "
        "latency p50 %.0f us, p90 %.0f us, p99 %.0f us, p99.9 %.0f us\n",
        o.server.c_str(),
        o.nodes ? (" x" + std::to_string(o.nodes) + (o.cross ? " cross" : " same")).c_str() : "",
        o.pairs, o.processes, o.window,
        o.rate > 0 ? (std::to_string(static_cast<int>(o.rate)) + "/s per pair").c_str() : "max",
        rate, t.latency.percentileUs(0.50), t.latency.percentileUs(0.90),
        t.latency.percentileUs(0.99), t.latency.percentileUs(0.999));
    if (t.delivered == 0) die("nothing was delivered");
    if (const char* logFile = std::getenv("RELAY_LOAD_LOG"); logFile && vuruz)
      std::ofstream(logFile) << vuruz->Log();
  }
  vuruz.reset();
  nats.reset();
  nodes.clear();
  bus.reset();
  postgres.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
