#pragma once
// The Vuruz under soak: one node on SQLite, or several on one PostgreSQL and one nats-server,
// all of this run's own, seeded with the soak's accounts, friendships and groups. Nodes can be
// killed and started again; their CPU time and RSS are read from /proc.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service_process.hpp"
#include "soak_population.hpp"
#include "vuruz_process.hpp"

namespace velto::soak {

struct ServerOptions {
  int nodes = 1;  // 1: SQLite; more: PostgreSQL and NATS
  int clients = 0;
  bool ownAddresses = false;  // inside the run's own network namespace: listen on every address
  std::vector<std::string> extraArgs;  // more vuruz flags
};

struct ServerSample {
  double cpuSeconds = 0;  // all nodes, since they first started
  long rssKiB = 0;        // all nodes that run now
};

class SoakServers {
 public:
  SoakServers(std::filesystem::path dir, ServerOptions options, const Population& population);
  ~SoakServers();

  std::string Start();
  int Nodes() const { return static_cast<int>(nodes_.size()); }
  int Port(int node) const { return nodes_.at(static_cast<std::size_t>(node))->Port(); }
  pid_t Pid(int node) const { return nodes_.at(static_cast<std::size_t>(node))->Pid(); }

  void KillNode(int node);  // SIGKILL, the way a crash ends it
  std::string StartNode(int node);
  std::string RestartPostgres();
  std::string RestartNats();
  // The port nats-server listens on, and the address node `i` reaches it by (each node its own,
  // so one can be cut off from the bus alone).
  int NatsPort() const;
  static std::string NatsAddressOf(int node) { return "127.0.0." + std::to_string(20 + node); }

  ServerSample Sample();
  std::string LogOf(int node) const;

 private:
  void seedSqlite(const std::filesystem::path& db);
  std::string seedPostgres(const std::string& url);

  std::filesystem::path dir_;
  ServerOptions options_;
  const Population& population_;
  std::unique_ptr<testing::PostgresServer> postgres_;
  std::unique_ptr<testing::NatsServer> nats_;
  std::vector<std::unique_ptr<testing::VuruzProcess>> nodes_;
  std::vector<double> cpuOfEnded_;   // per node: CPU of its earlier, ended processes
  std::vector<double> cpuLastSeen_;  // per node: of the current process, at the last sample
};

}  // namespace velto::soak
