#pragma once
// Real PostgreSQL and nats-server instances for tests: private data under a temporary
// directory, loopback only, on free ports. When the tests run as root, PostgreSQL runs as the
// unprivileged user "nobody" (it refuses to run as root).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

// Runs a program to its end; its exit status, or -1 when it could not start. Output goes to
// `log` when given.
int RunProgram(const std::vector<std::string>& args, const std::filesystem::path& log = {});
// A loopback TCP port that was free a moment ago.
std::uint16_t FreeLoopbackPort();

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster on first use, then starts it (on the same port as before after a Stop).
  // Empty on success, else why not.
  std::string Start();
  void Stop();

  // A fresh, empty database; returns its URL with the role's password in it.
  std::string CreateDatabase();
  std::string Url(const std::string& database) const;
  const std::string& Password() const { return password_; }
  std::uint16_t Port() const { return port_; }
  std::string Log() const;

 private:
  std::vector<std::string> asServerUser(std::vector<std::string> args) const;
  std::string binary(const std::string& name) const;

  std::filesystem::path dir_;
  std::string password_;
  std::uint16_t port_ = 0;
  bool running_ = false;
  int databases_ = 0;
};

// An account on the NATS server: what it may publish and subscribe to (NATS subject patterns;
// both empty: anything), and whether it may answer requests it received.
struct NatsUser {
  std::string name;
  std::string password;
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  bool allowResponses = false;
};

class NatsServer {
 public:
  // `jetStream`: with a store directory for streams and key-value buckets. With `users`, nobody
  // else may connect.
  explicit NatsServer(bool jetStream = false, std::vector<NatsUser> users = {});
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Before Start: clients must speak TLS, and get this certificate (made out to "localhost").
  void RequireTls(std::filesystem::path cert, std::filesystem::path key) {
    tlsCert_ = std::move(cert);
    tlsKey_ = std::move(key);
  }
  // Before Start: the address to listen on instead of 127.0.0.1 ("0.0.0.0" inside a network
  // namespace of the caller's own, so each client can come from an address of its own).
  void ListenOn(std::string host) { host_ = std::move(host); }
  // Starts (again on the same port after a Stop); empty on success.
  std::string Start();
  // SIGTERM and wait.
  void Stop();
  std::string Url() const;
  std::uint16_t Port() const { return port_; }

 private:
  // One try on the current port; the error text, empty once it listens.
  std::string startOnce();
  std::filesystem::path dir_;
  bool jetStream_;
  std::vector<NatsUser> users_;
  std::filesystem::path tlsCert_, tlsKey_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velto::testing
