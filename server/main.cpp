// vuruz: the relay server Velto clients sign in to.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "server/command_line.hpp"
#include "server/database_url.hpp"
#include "server/hub.hpp"
#include "server/migrate_command.hpp"
#include "server/outbox_mailer.hpp"
#include "server/pg_storage.hpp"
#include "server/smtp_mailer.hpp"
#include "server/sqlite_storage.hpp"
#include "server/task_runner.hpp"
#include "server/turn_credentials.hpp"
#include "server/ws_server.hpp"

using namespace velto;
using namespace velto::server;

namespace {

std::unique_ptr<Storage> OpenStorage(const ServerConfig& config) {
  std::string error;
  std::unique_ptr<Storage> storage;
  std::string shown = config.databasePath;
  if (IsPostgresUrl(config.databasePath)) {
    shown = RedactedUrl(config.databasePath);
    storage = PgStorage::Open(config.databasePath, config.databaseConnections, error);
  } else {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "migrate")
    return RunMigrateCommand(argc - 1, argv + 1);
  CommandLine cli = ParseCommandLine(argc, argv);
  if (!cli.help.empty()) {
    std::fputs(cli.help.c_str(), stdout);
    return 0;
  }
  if (!cli.error.empty()) {
    std::fprintf(stderr, "vuruz: %s (see --help)\n", cli.error.c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  ServerConfig config = cli.config;
  ApplyDefaultPaths(config);

  auto storage = OpenStorage(config);
  if (!storage) return 1;
  std::string error;

  std::unique_ptr<Mailer> mailer;
  if (!config.smtp.url.empty()) {
    mailer = std::make_unique<SmtpMailer>(config.smtp);
    Logf("[Mail] sending through %s", config.smtp.url.c_str());
  } else {
    mailer = std::make_unique<OutboxMailer>(config.outboxDir);
    Logf("[Mail] writing mail to %s", config.outboxDir.c_str());
  }

  int workers = config.workerThreads > 0
                    ? config.workerThreads
                    : static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  WorkerPool slowWork(workers, 10000);
  TurnIssuer turn;
  if (!config.turn.secret.empty()) {
    turn = [settings = config.turn](const std::string& user) {
      return IssueTurnCredentials(settings, user, static_cast<std::int64_t>(std::time(nullptr)));
    };
    Logf("[Vuruz] issuing TURN credentials for %s", config.turn.urls.front().c_str());
  }

  Hub hub(config, *storage, *mailer, slowWork, turn);
  {
    WsServer server(config, hub);
    if (!server.Start(error)) {
      Logf("[Vuruz] cannot listen on %s:%u: %s", config.listenAddress.c_str(),
           static_cast<unsigned>(config.port), error.c_str());
      return 1;
    }
    server.Run();
    // Sign-ins still being hashed finish before the connections they answer go away.
    slowWork.Stop();
  }
  Logf("[Vuruz] stopped");
  return 0;
}
