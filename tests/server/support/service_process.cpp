/*
 * Runs PostgreSQL and nats-server as child processes and reports a failed start as text that
 * includes their logs. PostgresServer works through command line tools that RunProgram waits for,
 * with pg_ctl leaving the server in the background; NatsServer keeps its child's pid and probes
 * the port itself. The first Start makes the directory and picks the port, and both outlast Stop,
 * so a restart finds the same data at the same URL. The destructors stop the server before
 * removing its directory. A picked port is not reserved, which is why a first start may retry on
 * another.
 */
#include "service_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "vuruz_process.hpp"

extern char** environ;

namespace velto::testing {

namespace fs = std::filesystem;

namespace {

pid_t Spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  // argv needs writable char pointers; the copy owns the strings and must live until the spawn
  // call returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string logPath = log.empty() ? "/dev/null" : log.string();
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Runs after descriptor 1 is opened, so stderr shares that open log file with stdout. The
  // actions are carried out in the order they were added.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // Looks up a name without a slash, such as "cp", in PATH. It returns an error number, so
  // anything but 0 means there is no child.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

std::string RandomSecret() {
  std::random_device rd;
  std::ostringstream out;
  // Hex digits need no escaping, so Url can put the password into the address as it is.
  for (int i = 0; i < 4; ++i) out << std::hex << rd();
  return out.str();
}

// A file that cannot be opened gives an empty string, so logs can be read before they exist.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TcpAccepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

constexpr const char* kServerUser = "nobody";
// Bumped when the way the template cluster is made changes.
constexpr const char* kTemplateName = "vuruz-pg-template-1";

}  // namespace

int RunProgram(const std::vector<std::string>& args, const fs::path& log) {
  pid_t pid = Spawn(args, log);
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and gives -1, the same as one that did not
  // start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How often a first start may move to another port when the one it picked was taken meanwhile.
constexpr int kPortAttempts = 5;

// Both spellings are needed: the C library's message begins with a capital, while Go's, which
// nats-server logs, does not.
static bool PortWasTaken(const std::string& log) {
  return log.find("Address already in use") != std::string::npos ||
         log.find("address already in use") != std::string::npos;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Closing the
// socket gives the port up again, so another process can take it before the caller does. Returns 0
// on failure.
std::uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

PostgresServer::PostgresServer() = default;

PostgresServer::~PostgresServer() {
  Stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

// As root, {"psql", "-q"} becomes {"runuser", "-u", "nobody", "--", "psql", "-q"}; the "--" keeps
// runuser from reading the program's own options.
std::vector<std::string> PostgresServer::asServerUser(std::vector<std::string> args) const {
  if (geteuid() != 0) return args;
  std::vector<std::string> out{"runuser", "-u", kServerUser, "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string PostgresServer::binary(const std::string& name) const {
  const char* dir = std::getenv("VELTO_PG_BINDIR");
  return (fs::path(dir && *dir ? dir : "/usr/lib/postgresql/15/bin") / name).string();
}

std::string PostgresServer::Start() {
  if (running_) return {};
  const bool firstStart = dir_.empty();
  if (firstStart) {
    // initdb takes a second or more; it runs once per machine into a template that every test
    // cluster copies.
    fs::path tmpl = fs::temp_directory_path() / kTemplateName;
    // "password" is the last file written before the directory is renamed into place, so its
    // presence means that the template is complete.
    if (!fs::exists(tmpl / "password")) {
      fs::path fresh = MakeTempDir("vuruz-pg-init");
      if (fresh.empty()) return "cannot make a directory";
      std::string password = RandomSecret();
      std::ofstream(fresh / "pwfile") << password << "\n";
      // initdb runs as the server user and has to write into this directory, which root has just
      // created.
      if (geteuid() == 0) RunProgram({"chown", "-R", kServerUser, fresh.string()});
      int rc = RunProgram(
          asServerUser({binary("initdb"), "-D", (fresh / "data").string(), "-U", "vuruz",
                        "--pwfile", (fresh / "pwfile").string(), "--auth-host=scram-sha-256",
                        "--auth-local=trust", "-E", "UTF8", "--no-locale", "--no-sync"}),
          fresh / "initdb.log");
      if (rc != 0) return "initdb failed: " + ReadFile(fresh / "initdb.log");
      std::ofstream(fresh / "password") << password;
      std::error_code ec;
      // Renaming onto a directory that is not empty fails, so the loser of a race removes its own
      // copy and goes on with the winner's.
      fs::rename(fresh, tmpl, ec);  // another test may have won the race: use its template
      if (ec) fs::remove_all(fresh);
    }
    dir_ = MakeTempDir("vuruz-pg");
    if (dir_.empty()) return "cannot make a directory";
    // "-a" keeps owner and mode, which PostgreSQL checks on its data directory before it starts.
    if (RunProgram({"cp", "-a", (tmpl / "data").string(), (dir_ / "data").string()}) != 0)
      return "cannot copy the template cluster";
    // Read from the template, not taken from the password generated above: after a lost race the
    // copied cluster has the winner's password.
    password_ = ReadFile(tmpl / "password");
    // The copied data already has the right owner; the directory itself must also be writable for
    // the server's socket and log.
    if (geteuid() == 0) RunProgram({"chown", kServerUser, dir_.string()});
    port_ = FreeLoopbackPort();
  }
  for (int attempt = 1;; ++attempt) {
    // One string, because pg_ctl hands it on to the server as a whole. "-k" puts the socket into
    // dir_, where CreateDatabase connects. Turning off fsync and full page writes trades crash
    // recovery for speed, which suits throwaway data.
    std::string options =
        "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.string() +
        " -c fsync=off -c full_page_writes=off -c shared_buffers=16MB -c max_connections=60";
    // "-w" waits until the server is ready, for at most 20 seconds, so a result of 0 means that
    // clients can connect.
    int rc =
        RunProgram(asServerUser({binary("pg_ctl"), "-D", (dir_ / "data").string(), "-o", options,
                                 "-l", (dir_ / "server.log").string(), "-w", "-t", "20", "start"}),
                   dir_ / "pg_ctl.log");
    if (rc == 0) break;
    // A test running beside this one can take the free port before the server binds it. Before
    // the first start nobody knows the port yet, so another one will do.
    if (!firstStart || attempt == kPortAttempts || !PortWasTaken(Log()))
      return "PostgreSQL did not start: " + Log();
    port_ = FreeLoopbackPort();
  }
  running_ = true;
  return {};
}

void PostgresServer::Stop() {
  if (!running_) return;
  // "fast" disconnects open sessions instead of waiting for clients to leave.
  RunProgram(
      asServerUser({binary("pg_ctl"), "-D", (dir_ / "data").string(), "-m", "fast", "-w", "stop"}),
      dir_ / "pg_ctl.log");
  running_ = false;
}

std::string PostgresServer::Url(const std::string& database) const {
  return "postgresql://vuruz:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PostgresServer::CreateDatabase() {
  // The counter moves on even when creation fails, so no name is tried twice; the first is
  // "vuruz_1".
  std::string name = "vuruz_" + std::to_string(++databases_);
  // Through the socket directory with the local trust rule: no password on the command line.
  int rc = RunProgram(
      asServerUser({binary("psql"), "-h", dir_.string(), "-p", std::to_string(port_), "-U", "vuruz",
                    "-d", "postgres", "-q", "-c", "CREATE DATABASE " + name}),
      dir_ / "psql.log");
  return rc == 0 ? Url(name) : std::string();
}

std::string PostgresServer::Log() const {
  return ReadFile(dir_ / "server.log") + ReadFile(dir_ / "pg_ctl.log");
}

NatsServer::NatsServer(bool jetStream, std::vector<NatsUser> users)
    : jetStream_(jetStream), users_(std::move(users)) {}

NatsServer::~NatsServer() {
  Stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string NatsServer::Start() {
  if (pid_ > 0) return {};
  const bool firstStart = dir_.empty();
  if (firstStart) {
    dir_ = MakeTempDir("vuruz-nats");
    if (dir_.empty()) return "cannot make a directory";
    port_ = FreeLoopbackPort();
  }
  for (int attempt = 1;; ++attempt) {
    std::string error = startOnce();
    if (error.empty()) return {};
    // As for PostgreSQL: before the first start the port may still change.
    if (!firstStart || attempt == kPortAttempts || !PortWasTaken(error)) return error;
    port_ = FreeLoopbackPort();
  }
}

std::string NatsServer::startOnce() {
  {
    // Written anew on each try, since the port may have changed. The enclosing block closes the
    // file, and so flushes it, before nats-server reads it.
    std::ofstream conf(dir_ / "nats.conf");
    conf << "listen: " << host_ << ":" << port_ << "\n";
    if (jetStream_) conf << "jetstream {\n  store_dir: \"" << (dir_ / "js").string() << "\"\n}\n";
    if (!tlsCert_.empty())
      conf << "tls {\n  cert_file: \"" << tlsCert_.string() << "\"\n  key_file: \""
           << tlsKey_.string() << "\"\n}\n";
    if (!users_.empty()) {
      auto list = [](const std::vector<std::string>& subjects) {
        std::string out = "[";
        // A size above 1 means that an entry follows the bracket, so "a" and "b" give ["a", "b"]
        // with no comma at the front.
        for (const auto& s : subjects) out += (out.size() > 1 ? ", \"" : "\"") + s + "\"";
        return out + "]";
      };
      conf << "authorization {\n  users = [\n";
      for (const auto& u : users_) {
        conf << "    {user: \"" << u.name << "\", password: \"" << u.password << "\"";
        // Without any limits the whole block is left out, which NATS takes as permission for
        // everything. Once it is written, allow_responses always closes it, so the entries before
        // it can end in a comma.
        if (!u.publish.empty() || !u.subscribe.empty() || u.allowResponses) {
          conf << ", permissions: {";
          if (!u.publish.empty()) conf << "publish: {allow: " << list(u.publish) << "}, ";
          if (!u.subscribe.empty()) conf << "subscribe: {allow: " << list(u.subscribe) << "}, ";
          conf << "allow_responses: " << (u.allowResponses ? "true" : "false") << "}";
        }
        conf << "}\n";
      }
      conf << "  ]\n}\n";
    }
  }
  // Killed with the test, should the test die before stopping it.
  std::string bin;
  // The loop does not stop at a match, so the last directory that has the program wins:
  // /usr/local/bin is preferred to /usr/bin.
  for (const char* d : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"})
    if (access((fs::path(d) / "nats-server").c_str(), X_OK) == 0) bin = fs::path(d) / "nats-server";
  if (bin.empty()) return "nats-server is not installed";
  int log = open((dir_ / "nats.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string error;
  pid_ = SpawnChild({bin, "-c", (dir_ / "nats.conf").string()}, {}, ChildFds{-1, log, log}, error);
  close(log);
  if (pid_ < 0) return "cannot start nats-server: " + error;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (TcpAccepts(port_)) return {};
    int status = 0;
    // WNOHANG checks for an early exit without blocking, so a bad configuration is reported at
    // once instead of after 10 seconds. The child is reaped here, so pid_ is reset to keep Stop
    // from signalling a pid that may be reused. The log text returned also lets Start recognise a
    // taken port.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "nats-server exited: " + ReadFile(dir_ / "nats.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still running at this point; pid_ stays set so that Stop or the destructor can
  // end it.
  return "nats-server did not listen: " + ReadFile(dir_ / "nats.log");
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waiting for the exit means the port and the store directory are released before a later Start
  // uses them again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NatsServer::Url() const {
  // Under TLS by the name in the certificate.
  return (tlsCert_.empty() ? "nats://127.0.0.1:" : "nats://localhost:") + std::to_string(port_);
}

}  // namespace velto::testing
