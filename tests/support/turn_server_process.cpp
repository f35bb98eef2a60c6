/*
 * Starts turnserver as a child process with its output sent to a log file, then reads that file
 * until it shows the listeners open, the child ends or time runs out. The process id is the state
 * that ties Start to the destructor: while it is positive, there is a child to kill and reap.
 */
#include "turn_server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"

namespace velto::testing {

TurnServerProcess::~TurnServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
    waitpid(pid_, nullptr, 0);
  }
}

std::string TurnServerProcess::Log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TurnServerProcess::Start(const std::filesystem::path& dir,
                                     const std::vector<std::string>& addresses,
                                     const std::string& secret, std::chrono::milliseconds timeout) {
  if (addresses.empty()) return "no address to listen on";
  if (system("command -v turnserver >/dev/null 2>&1") != 0)
    return "turnserver is not installed (Debian's coturn)";
  log_ = dir / "turnserver.log";
  std::vector<std::string> argv{
      "/usr/bin/turnserver", "--verbose", "-n", "--no-cli", "--no-tls", "--no-dtls"};
  for (const auto& a : addresses) argv.insert(argv.end(), {"--listening-ip", a});
  argv.insert(argv.end(), {"--relay-ip", addresses.front(), "--listening-port", "3478",
                           "--use-auth-secret", "--static-auth-secret", secret, "--realm",
                           "velto.test", "--log-file", "stdout", "--simple-log", "--pidfile",
                           (dir / "turnserver.pid").string(), "--db", (dir / "turndb").string()});
  const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "cannot write " + log_.string();
  std::string error;
  pid_ = SpawnChild(argv, {}, {-1, out, out}, error);
  // The child writes through its own copies, so the parent's descriptor is no longer needed.
  close(out);
  if (pid_ < 0) return error;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log();
    if (log.find("Total General servers") != std::string::npos ||
        log.find("listener opened") != std::string::npos)
      return {};
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its id may be reused; -1 keeps the destructor
      // from killing an unrelated process.
      pid_ = -1;
      return "turnserver ended at start:\n" + log;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the child is still running and pid_ still names it, so the destructor ends it.
  return "turnserver did not open its listeners:\n" + Log();
}

}  // namespace velto::testing
