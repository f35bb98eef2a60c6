// soak: N signed-in clients for T minutes against the Vuruz with a mixed workload drawn from a
// seeded random source, every chat message numbered per sender and carrying an id; at the end
// it says per message whether it was acknowledged, delivered, delivered twice or lost, and per
// interval the p50/p99 latency of live deliveries and the nodes' CPU and RSS. Faults can be
// injected while it runs. Everything it starts is its own: servers on loopback (or inside a
// network namespace it makes), temporary data, stopped at the end.
//
//   soak --clients 1000 --minutes 2                              one node on SQLite
//   soak --clients 1500 --minutes 2 --nodes 3                    PostgreSQL + NATS
//   soak --clients 10000 --minutes 10                            the full sizes
//   soak --clients 15000 --minutes 10 --nodes 3
//   soak --clients 600 --minutes 3 --nodes 3 --fault nats-cut --fault pg-restart
//        --fault nats-restart --fault kill-node --fault lossy-link
//
// Options: --seed S, --rate A (actions per client per second, 0.2), --interval S (report and
// churn period, 60), --drop-share F (clients dropped without a close per interval, 0.05),
// --signout-share F (signing out for 5–20 s per interval, 0.02), --body-bytes B (200),
// --capacity M (the node's measured msg/s, to state the load as a share of it), --settle S
// (longest wait at the end for what is owed, 60), --fault-seconds S (a cut lasts, 10),
// --lossy-seconds S (30), --lossy-share F (clients on the lossy link, 0.05), --loss P (10),
// --delay-ms D (100 each way), --vuruz-arg X (a further flag for every node), --list-faults N
// (faulty deliveries listed, 20), --strict (exit 1 when a goal is missed).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <random>
#include <thread>

#include "asio/asio.hpp"
#include "net_faults.hpp"
#include "soak_clients.hpp"
#include "soak_population.hpp"
#include "soak_report.hpp"
#include "soak_servers.hpp"
#include "vuruz_process.hpp"

namespace {

using namespace velto::soak;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 200;
  double seconds = 60;
  int nodes = 1;
  std::uint64_t seed = 1;
  ClientOptions client;
  double capacity = 0;
  double settle = 60;
  double faultSeconds = 10, lossySeconds = 30, lossyShare = 0.05;
  int loss = 10, delayMs = 100;
  std::vector<std::string> faults, vuruzArgs;
  bool strict = false;
  std::size_t listFaults = 20;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  std::exit(2);
}

const std::vector<std::string> kFaults = {"nats-cut", "pg-restart", "nats-restart", "kill-node",
                                          "lossy-link"};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    auto number = [&]() {
      std::string v = next();
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end) die(a + ": not a number: " + v);
      return d;
    };
    if (a == "--clients")
      o.clients = static_cast<int>(number());
    else if (a == "--minutes")
      o.seconds = number() * 60;
    else if (a == "--seconds")
      o.seconds = number();
    else if (a == "--nodes")
      o.nodes = static_cast<int>(number());
    else if (a == "--seed")
      o.seed = static_cast<std::uint64_t>(number());
    else if (a == "--rate")
      o.client.actionsPerClient = number();
    else if (a == "--interval")
      o.client.interval = number();
    else if (a == "--drop-share")
      o.client.dropShare = number();
    else if (a == "--signout-share")
      o.client.signOutShare = number();
    else if (a == "--body-bytes")
      o.client.bodyBytes = static_cast<int>(number());
    else if (a == "--capacity")
      o.capacity = number();
    else if (a == "--settle")
      o.settle = number();
    else if (a == "--fault-seconds")
      o.faultSeconds = number();
    else if (a == "--lossy-seconds")
      o.lossySeconds = number();
    else if (a == "--lossy-share")
      o.lossyShare = number();
    else if (a == "--loss")
      o.loss = static_cast<int>(number());
    else if (a == "--delay-ms")
      o.delayMs = static_cast<int>(number());
    else if (a == "--vuruz-arg")
      o.vuruzArgs.push_back(next());
    else if (a == "--strict")
      o.strict = true;
    else if (a == "--list-faults")
      o.listFaults = static_cast<std::size_t>(number());
    else if (a == "--fault") {
      std::string f = next();
      if (std::find(kFaults.begin(), kFaults.end(), f) == kFaults.end())
        die("unknown fault " + f + " (nats-cut, pg-restart, nats-restart, kill-node, lossy-link)");
      o.faults.push_back(f);
    } else
      die("unknown argument " + a + " (see the comment at the top of soak_main.cpp)");
  }
  if (o.clients < 8 || o.clients > 60000 || o.seconds < 5 || o.seconds > 24 * 3600 || o.nodes < 1 ||
      o.nodes > 8 || o.client.actionsPerClient <= 0 || o.client.actionsPerClient > 20 ||
      o.client.interval < 1 || o.client.dropShare < 0 || o.client.dropShare > 0.5 ||
      o.client.signOutShare < 0 || o.client.signOutShare > 0.5 || o.client.bodyBytes < 0 ||
      o.client.bodyBytes > 60000 || o.settle < 1 || o.faultSeconds < 0.5 || o.faultSeconds > 600 ||
      o.lossyShare <= 0 || o.lossyShare > 1 || o.loss < 0 || o.loss > 90 || o.delayMs < 0 ||
      o.delayMs > 5000)
    die("values out of range");
  for (const auto& f : o.faults)
    if ((f == "nats-cut" || f == "pg-restart" || f == "nats-restart") && o.nodes < 2)
      die("--fault " + f + " needs --nodes 2 or more");
  o.client.nodes = o.nodes;
  o.client.seed = o.seed;
  return o;
}

bool needsOwnNetwork(const Options& o) {
  return std::any_of(o.faults.begin(), o.faults.end(),
                     [](const std::string& f) { return f == "nats-cut" || f == "lossy-link"; });
}

void raiseFileLimit(std::size_t wanted) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < wanted) {
    l.rlim_cur = std::min<rlim_t>(wanted, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
  }
}

// Runs `f` on the clients' thread and waits for its result.
template <typename F>
auto onClients(asio::io_context& ioc, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(ioc, [&task] { task(); });
  return result.get();
}

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (needsOwnNetwork(o))
    if (auto e = EnterOwnNetwork(argc, argv); !e.empty()) die(e);
  raiseFileLimit(static_cast<std::size_t>(o.clients) * 2 + 1024);
  auto dir = velto::testing::MakeTempDir("soak");
  if (dir.empty()) die("cannot make a temporary directory");

  Population population(o.clients);
  ServerOptions so;
  so.nodes = o.nodes;
  so.clients = o.clients;
  so.ownAddresses = needsOwnNetwork(o);
  so.extraArgs = o.vuruzArgs;
  auto servers = std::make_unique<SoakServers>(dir, so, population);
  auto t0 = Clock::now();
  if (auto e = servers->Start(); !e.empty()) die("servers: " + e);
  std::printf("soak: %d node(s) up with %d accounts and %zu groups in %.1f s\n", o.nodes, o.clients,
              population.Groups().size(), std::chrono::duration<double>(Clock::now() - t0).count());

  std::unique_ptr<NetFaults> net;
  bool lossy = std::find(o.faults.begin(), o.faults.end(), "lossy-link") != o.faults.end();
  if (needsOwnNetwork(o)) {
    net = std::make_unique<NetFaults>(dir);
    if (auto e = net->Prepare(); !e.empty()) die(e);
    if (lossy) {
      if (auto e = net->BuildLossyLink(o.loss, o.delayMs); !e.empty()) die(e);
      std::printf(
          "soak: lossy link up, %d %% loss each way, %d ms each way; connect round trip "
          "%.0f ms\n",
          o.loss, o.delayMs, net->ConnectRoundTripMs(1));
    }
  }

  std::random_device rd;
  auto runTag = static_cast<std::uint32_t>(rd());
  Ledger ledger(static_cast<std::size_t>(o.clients), runTag, o.client.interval);
  asio::io_context ioc(1);
  auto start = Clock::now();
  std::vector<int> ports;
  for (int i = 0; i < servers->Nodes(); ++i) ports.push_back(servers->Port(i));
  auto endpointOf = [&ports](int node, bool onLossy) {
    Endpoint e;
    e.port = ports.at(static_cast<std::size_t>(node));
    e.host = onLossy ? NetFaults::HubAddress() : "127.0.0.1";
    return e;
  };
  SoakClients clients(ioc, population, ledger, o.client, endpointOf, start);
  if (net && lossy) clients.SetLossyNamespace(net->LossyNamespace());

  // The clients' thread: their links and a tick that runs what is due.
  asio::steady_timer tick(ioc);
  std::function<void()> arm = [&] {
    tick.expires_after(std::chrono::milliseconds(5));
    tick.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      clients.Tick();
      arm();
    });
  };
  arm();
  auto work = asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  onClients(ioc, [&] { clients.SignInAll(); });
  double signInStart = seconds();
  for (double report = signInStart + 5;; sleepFor(0.1)) {
    auto [online, counters] =
        onClients(ioc, [&] { return std::make_pair(clients.Online(), clients.Counters()); });
    if (online == o.clients) break;
    if (seconds() > report || seconds() - signInStart > 120) {
      std::printf("soak: %d of %d signed in; %llu failed connects, %llu refused\n", online,
                  o.clients, static_cast<unsigned long long>(counters.connectFailures),
                  static_cast<unsigned long long>(counters.refused));
      std::fflush(stdout);
      report += 5;
    }
    if (seconds() - signInStart > 120) die("not everyone signed in within 120 s");
  }
  double signedIn = seconds();
  std::printf("soak: %d clients signed in after %.1f s\n", o.clients, signedIn - signInStart);
  std::fflush(stdout);

  // The workload runs from here; the ledger's intervals start here too.
  start = Clock::now();
  {
    // Times in the report count from here; the servers' logs carry the wall clock.
    std::time_t wall = std::time(nullptr);
    char at[32];
    std::strftime(at, sizeof at, "%Y/%m/%d %H:%M:%S", std::localtime(&wall));
    std::printf("soak: the workload starts at %s (0 s in the report)\n", at);
  }
  onClients(ioc, [&] {
    ledger = Ledger(static_cast<std::size_t>(o.clients), runTag, o.client.interval);
    clients.RestartClock(start);
    clients.SetActions(true);
    clients.SetChurn(true);
    return 0;
  });

  ReportInput report;
  std::vector<IntervalRow>& rows = report.rows;
  ServerSample last = servers->Sample();
  double nextRow = o.client.interval;
  auto sampleIfDue = [&](bool force) {
    double t = seconds();
    if (!force && t < nextRow) return;
    ServerSample s = servers->Sample();
    double span = rows.empty() ? t : t - rows.back().at;
    IntervalRow r;
    r.at = t;
    r.cpuPercent = span > 0 ? 100.0 * (s.cpuSeconds - last.cpuSeconds) / span : 0;
    r.rssKiB = s.rssKiB;
    r.online = onClients(ioc, [&] { return clients.Online(); });
    rows.push_back(r);
    last = s;
    nextRow += o.client.interval;
    std::printf("soak: %5.0f s  CPU %5.1f %%  RSS %7.1f MiB  online %d\n", r.at, r.cpuPercent,
                static_cast<double>(r.rssKiB) / 1024, r.online);
    std::fflush(stdout);
  };
  auto waitUntil = [&](double t) {
    while (seconds() < t) {
      sampleIfDue(false);
      sleepFor(std::min(0.05, std::max(0.0, t - seconds())));
    }
  };

  // Probes until every client is back and delivering, at most until `limit`: the seconds that
  // took from `since`, or -1 with the number still not back.
  auto waitRecovered = [&](double since, double limit, int& left) {
    for (;;) {
      left = onClients(ioc, [&] {
        clients.SignInAll();
        clients.Probe();
        return clients.NotRecovered();
      });
      if (left == 0) return seconds() - since;
      if (seconds() > limit) return -1.0;
      waitUntil(seconds() + 0.5);
    }
  };

  // Faults spread evenly over the run, each followed by the wait for every client to be back.
  for (std::size_t k = 0; k < o.faults.size(); ++k) {
    const std::string& name = o.faults[k];
    waitUntil(o.seconds * static_cast<double>(k + 1) / static_cast<double>(o.faults.size() + 1));
    FaultRecord f;
    f.name = name;
    f.start = seconds();
    onClients(ioc, [&] {
      clients.SetChurn(false);
      return 0;
    });
    int victim = servers->Nodes() - 1;
    std::vector<int> onLink;
    std::string error;
    if (name == "kill-node") {
      servers->KillNode(victim);
      report.nodeRestarted = true;
      waitUntil(seconds() + 1);
      error = servers->StartNode(victim);
      f.note = "node " + std::to_string(victim) + " killed, started again 1 s later";
    } else if (name == "pg-restart") {
      error = servers->RestartPostgres();
      f.note = "PostgreSQL stopped (fast) and started";
    } else if (name == "nats-restart") {
      error = servers->RestartNats();
      f.note = "nats-server stopped and started";
    } else if (name == "nats-cut") {
      error = net->CutFromBus(SoakServers::NatsAddressOf(victim), servers->NatsPort());
      waitUntil(seconds() + o.faultSeconds);
      if (error.empty()) error = net->RestoreBus();
      f.note = "node " + std::to_string(victim) + " cut from NATS for " +
               std::to_string(static_cast<int>(o.faultSeconds)) + " s";
    } else if (name == "lossy-link") {
      onLink = onClients(ioc, [&] {
        std::vector<int> all;
        for (int i = 0; i < o.clients; ++i) all.push_back(i);
        std::mt19937_64 pickRng(o.seed + 7);
        std::shuffle(all.begin(), all.end(), pickRng);
        all.resize(std::max<std::size_t>(1, static_cast<std::size_t>(o.lossyShare * o.clients)));
        clients.SetLossy(all, true);
        return all;
      });
      // Back and delivering over the link itself is what this fault measures.
      double since = seconds();
      onClients(ioc, [&] {
        clients.WatchRecovery(since);
        return 0;
      });
      f.recoveredAfter = waitRecovered(since, since + o.lossySeconds, f.notRecovered);
      waitUntil(since + o.lossySeconds);
      f.note = std::to_string(onLink.size()) + " clients over " + std::to_string(o.loss) +
               " % loss and " + std::to_string(2 * o.delayMs) + " ms round trip for " +
               std::to_string(static_cast<int>(o.lossySeconds)) + " s; back after its start";
      onClients(ioc, [&] {
        clients.SetLossy(onLink, false);
        return 0;
      });
    }
    if (!error.empty()) die("fault " + name + ": " + error);
    f.end = seconds();
    if (name != "lossy-link") {
      onClients(ioc, [&] {
        clients.WatchRecovery(f.end);
        return 0;
      });
      f.recoveredAfter = waitRecovered(f.end, f.end + 60, f.notRecovered);
    }
    if (f.recoveredAfter < 0)
      f.note += "; not back: " + onClients(ioc, [&] { return clients.DescribeNotRecovered(10); });
    onClients(ioc, [&] {
      clients.SetChurn(true);
      return 0;
    });
    std::printf("soak: fault %s at %.1f s, every client back after %.1f s\n", name.c_str(), f.start,
                f.recoveredAfter);
    std::fflush(stdout);
    report.faults.push_back(f);
  }
  waitUntil(o.seconds);
  sampleIfDue(true);
  report.workloadSeconds = seconds();

  // Settle: no more actions or churn; everyone signs in and takes what is owed.
  onClients(ioc, [&] {
    clients.SetActions(false);
    clients.SetChurn(false);
    clients.SignInAll();
    return 0;
  });
  double settleStart = seconds();
  for (;;) {
    auto [online, outstanding] = onClients(ioc, [&] {
      clients.SignInAll();
      return std::make_pair(clients.Online(), ledger.Outstanding());
    });
    if ((online == o.clients && outstanding == 0) || seconds() - settleStart > o.settle) break;
    sleepFor(0.25);
  }
  sleepFor(2);  // late copies
  std::printf("soak: settled in %.1f s\n", seconds() - settleStart);

  report.counters = onClients(ioc, [&] { return clients.Counters(); });
  report.actionsPerSecond = o.client.actionsPerClient * o.clients;
  report.capacity = o.capacity;
  report.faultLines = o.listFaults;
  char setup[256];
  std::snprintf(setup, sizeof setup,
                "%d clients, %.0f s, %d node(s) on %s, seed %llu, %.2f actions/client/s, drops "
                "%.0f %% and sign-outs %.0f %% per %.0f s",
                o.clients, report.workloadSeconds, o.nodes,
                o.nodes > 1 ? "PostgreSQL + NATS" : "SQLite",
                static_cast<unsigned long long>(o.seed), o.client.actionsPerClient,
                o.client.dropShare * 100, o.client.signOutShare * 100, o.client.interval);
  report.setup = setup;
  // The ledger is only read from here on, but the clients' thread may still take frames.
  onClients(ioc, [&] {
    clients.CloseAll();
    tick.cancel();
    return 0;
  });
  work.reset();
  ioc.stop();
  io.join();
  bool ok = PrintReport(stdout, ledger, report);
  std::fflush(stdout);
  if (const char* keep = std::getenv("SOAK_KEEP_LOGS"); keep && *keep)
    for (int i = 0; i < servers->Nodes(); ++i)
      std::fprintf(stderr, "--- node %d ---\n%s\n", i, servers->LogOf(i).c_str());
  servers.reset();
  net.reset();
  std::filesystem::remove_all(dir);
  if (report.counters.sent.empty()) return 2;
  return o.strict && !ok ? 1 : 0;
}
