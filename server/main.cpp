// vuruz: the relay server Velto clients sign in to.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include "common/log.hpp"
#include "server/accounts/outbox_mailer.hpp"
#include "server/accounts/smtp_mailer.hpp"
#include "server/accounts/turn_credentials.hpp"
#include "server/cluster/nats_bus.hpp"
#include "server/cluster/nats_router.hpp"
#include "server/relay/hub.hpp"
#include "server/relay/local_router.hpp"
#include "server/relay/task_runner.hpp"
#include "server/storage/database_url.hpp"
#include "server/storage/postgres/migrate_command.hpp"
#include "server/storage/postgres/pg_storage.hpp"
#include "server/storage/sqlite/sqlite_storage.hpp"
#include "server/wire/command_line.hpp"
#include "server/wire/ws_server.hpp"

using namespace velto;
using namespace velto::server;

namespace {

// Each connection is a descriptor: without enough of them accept fails long before
// --max-connections. Raised toward what is needed, as far as the hard limit allows.
void raiseOpenFileLimit(std::size_t connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // For 10000 connections this asks for 10256; with a hard limit of 4096 the soft limit goes to
  // 4096 and the shortfall is logged.
  rlim_t wanted = static_cast<rlim_t>(connections) + 256;  // the database, logs, mail
  if (limit.rlim_cur >= wanted) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  // `limit` takes the new value only when setrlimit succeeds, so the message below reports what is
  // really in force.
  if (raised.rlim_cur > limit.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  if (limit.rlim_cur < wanted)
    Logf("[Vuruz] open-file limit is %llu; %zu connections need about %llu (raise the hard limit)",
         static_cast<unsigned long long>(limit.rlim_cur), connections,
         static_cast<unsigned long long>(wanted));
}

std::unique_ptr<Storage> OpenStorage(const ServerConfig& config) {
  std::string error;
  std::unique_ptr<Storage> storage;
  // This copy is what the log shows; for a Postgres URL it is swapped for the redacted form, while
  // Open gets the full one.
  std::string shown = config.databasePath;
  if (IsPostgresUrl(config.databasePath)) {
    shown = RedactedUrl(config.databasePath);
    storage = PgStorage::Open(config.databasePath, config.databaseConnections, error);
  } else {
    // With an error code create_directories does not throw; its result is not checked, and whether
    // storage is usable is decided by Open. A bare file name has an empty parent, so nothing is
    // created for it.
    std::error_code ec;
    auto dbDir = std::filesystem::path(config.databasePath).parent_path();
    if (!dbDir.empty()) std::filesystem::create_directories(dbDir, ec);
    storage = SqliteStorage::Open(config.databasePath, error);
  }
  if (!storage)
    Logf("[DB] cannot open %s: %s", shown.c_str(), error.c_str());
  else
    Logf("[DB] using %s", shown.c_str());
  return storage;
}

std::string RandomNodeId() {
  std::random_device rd;
  char id[9];
  // Eight hex digits and the terminator fill the nine bytes; zero padding keeps the length fixed,
  // so 0x1a2b becomes "00001a2b".
  std::snprintf(id, sizeof id, "%08x", rd());
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the server's own options are parsed. The arguments shift by one, so "migrate"
  // stands where the program name would.
  if (argc > 1 && std::string_view(argv[1]) == "migrate")
    return RunMigrateCommand(argc - 1, argv + 1);
  CommandLine cli = ParseCommandLine(argc, argv);
  if (!cli.help.empty()) {
    std::fputs(cli.help.c_str(), stdout);
    return 0;
  }
  if (!cli.error.empty()) {
    std::fprintf(stderr, "vuruz: %s (see --help)\n", cli.error.c_str());
    // A bad command line exits with 2; a start that fails later exits with 1.
    return 2;
  }
  // Writing to a socket the peer has closed then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // The database, its journal and the outbox hold password hashes and codes: ours alone.
  umask(077);
  ServerConfig config = cli.config;
  ApplyDefaultPaths(config);
  raiseOpenFileLimit(config.limits.maxConnections);

  // Storage, mailer, pools and router are all declared before the hub that is given them, so they
  // are destroyed after it.
  auto storage = OpenStorage(config);
  if (!storage) return 1;
  std::string error;

  // Both branches set the mailer, so dereferencing it for the hub is valid with or without an SMTP
  // URL.
  std::unique_ptr<Mailer> mailer;
  if (!config.smtp.url.empty()) {
    mailer = std::make_unique<SmtpMailer>(config.smtp);
    Logf("[Mail] sending through %s", SmtpUrlForLog(config.smtp.url).c_str());
  } else {
    mailer = std::make_unique<OutboxMailer>(config.outboxDir);
    Logf("[Mail] writing mail to %s", config.outboxDir.c_str());
  }

  int workers = SlowWorkerCount(config);
  WorkerPool slowWork(workers, 10000, config.limits.workQueueBytes);
  WorkerPool storageWork(config.storageThreads, 100000, config.limits.workQueueBytes);
  TurnIssuer turn;
  if (!config.turn.secret.empty()) {
    // The settings are captured by copy, and the clock is read at each call, so credentials are
    // issued for the time of the request rather than of the start.
    turn = [settings = config.turn](const std::string& user) {
      return IssueTurnCredentials(settings, user, static_cast<std::int64_t>(std::time(nullptr)));
    };
    Logf("[Vuruz] issuing TURN credentials for %s", config.turn.urls.front().c_str());
  }

  std::unique_ptr<Router> router;
  // Does not own the router; stays null on a single node, which makes the bus shutdown at the end
  // a no-op.
  NatsRouter* nats = nullptr;
  if (config.natsUrl.empty()) {
    router = std::make_unique<LocalRouter>();
  } else {
    // The seal, the bus name and the router must all carry this same id. Without a configured one,
    // a new id is drawn at each start.
    std::string nodeId = config.nodeId.empty() ? RandomNodeId() : config.nodeId;
    auto seal = BusSeal::FromFile(config.busKeyFile, nodeId, error);
    if (!seal) {
      Logf("[Bus] %s", error.c_str());
      return 1;
    }
    BusSettings bus;
    bus.url = config.natsUrl;
    bus.name = "vuruz-" + nodeId;
    bus.user = config.natsUser;
    bus.password = config.natsPassword;
    bus.tls = config.natsTls;
    bus.caFile = config.natsCaFile;
    bus.tlsName = config.natsTlsName;
    // An '@' in the URL counts as credentials given there, so the warning is skipped for it too.
    if (bus.user.empty() && config.natsUrl.find('@') == std::string::npos)
      Logf(
          "[Bus] no --nats-user: unless NATS itself refuses strangers, anyone who reaches it can "
          "read the bus (what they publish is refused without the bus key)");
    auto link = NatsBus::Connect(bus, std::move(*seal), error);
    if (!link) {
      Logf("[Bus] cannot reach NATS at %s: %s", RedactedUrl(config.natsUrl).c_str(), error.c_str());
      return 1;
    }
    auto n = std::make_unique<NatsRouter>(std::move(link), nodeId);
    // Taken before the move: ownership passes to `router`, but the object stays at the same
    // address.
    nats = n.get();
    router = std::move(n);
    Logf("[Bus] node %s joined the nodes on %s", nodeId.c_str(),
         RedactedUrl(config.natsUrl).c_str());
  }
  Hub hub(config, HubServices{*storage, storageWork, slowWork, *mailer, *router, turn});
  // The bus's handlers call into the hub: the link goes first, however main ends.
  struct LeaveBus {
    NatsRouter* nats;
    // Locals are destroyed in reverse order, so this runs before the hub's destructor, also on the
    // early return when listening fails.
    ~LeaveBus() {
      if (nats) nats->Shutdown();
    }
  } leaveBus{nats};
  {
    // The inner block ends the server's life before the bus is shut down and the hub destroyed.
    WsServer server(config, hub);
    if (!server.Start(error)) {
      Logf("[Vuruz] cannot listen on %s:%u: %s", config.listenAddress.c_str(),
           static_cast<unsigned>(config.port), error.c_str());
      return 1;
    }
    server.Run();
    // Sign-ins still being hashed and storage work still queued finish before the connections
    // they answer go away.
    slowWork.Stop();
    // Stopped second, so storage work queued by the last slow jobs still finds this pool running.
    storageWork.Stop();
  }
  Logf("[Vuruz] stopped");
  return 0;
}
