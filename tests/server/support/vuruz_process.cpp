/*
 * Runs the server as a child process and observes it through its output. Start connects stdout and
 * stderr to a pipe, a reader thread copies the pipe into log_ under mu_, and Start polls that text
 * until the server reports its port. Stop ends the child before it joins the reader, because the
 * reader finishes at end of file. After a successful Start, call Stop before starting again, since
 * a thread that is still joinable must not be assigned over.
 */
#include "vuruz_process.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace velto::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the X's in place, so `pattern` then holds the real path. An empty path means
// failure.
fs::path MakeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

VuruzProcess::VuruzProcess(fs::path dir, std::vector<std::string> extraArgs)
    : dir_(std::move(dir)), extra_(std::move(extraArgs)) {
  fs::create_directories(dir_);
}

VuruzProcess::~VuruzProcess() {
  if (pid_ > 0) Stop();
}

std::vector<std::string> VuruzProcess::BaseArgs(const fs::path& dir) {
  return {"--listen",
          "127.0.0.1",
          "--port",
          "0",
          "--db",
          (dir / "vuruz.db").string(),
          "--outbox",
          (dir / "outbox").string(),
          "--pwhash-opslimit",
          "1",
          "--pwhash-memlimit",
          "8192"};
}

std::string VuruzProcess::Start() {
  {
    std::lock_guard lock(mu_);
    // Otherwise a restart would find the listening line of the previous run.
    log_.clear();
  }
  std::vector<std::string> args{VURUZ_BINARY};
  for (auto& a : BaseArgs(dir_)) args.push_back(a);
  // A restart keeps the port, so clients that reconnect by themselves find the server again.
  if (port_ != 0)
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--port") args[i + 1] = std::to_string(port_);
  for (auto& a : extra_) args.push_back(a);
  int fds[2];
  // Close-on-exec keeps the pipe out of unrelated children; a write end inherited by one would
  // delay end of file for the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  // Killed with the test, should the test die before stopping it.
  std::string error;
  pid_ = SpawnChild(args, {}, ChildFds{-1, fds[1], fds[1]}, error);
  // The parent must give up its write end, or the reader would not see end of file when the server
  // exits.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    pid_ = -1;
    return "cannot start " + args[0] + ": " + error;
  }
  // The thread owns the read end from here on; readLog closes it.
  reader_ = std::thread([this, fd = fds[0]] { readLog(fd); });

  static const std::regex listening(R"(listening on [0-9.]+:([0-9]+))");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      std::smatch m;
      if (std::regex_search(log_, m, listening)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        return {};
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Joining waits for end of file, so the message below includes the server's last output.
      reader_.join();
      return "vuruz exited early: " + Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "vuruz did not report its port: " + Log();
}

// Polls for about 10 seconds (1000 rounds of 10 ms) before it resorts to SIGKILL.
int VuruzProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  int result = -1;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // result is also -1 when a signal ended the child and the loop reaped it. waitpid then fails
  // instead of returning 0, so SIGKILL goes only to a child that is still running.
  if (result == -1 && waitpid(pid_, &status, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return result;
}

void VuruzProcess::readLog(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Locked only after read returns, so log queries do not wait while the server is silent.
    std::lock_guard lock(mu_);
    log_.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

bool VuruzProcess::Logged(const std::string& text) {
  std::lock_guard lock(mu_);
  return log_.find(text) != std::string::npos;
}

// Searches everything since the last Start, so text logged before the call counts too.
bool VuruzProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (Logged(text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  // Catches text that arrived during the last sleep.
  return Logged(text);
}

std::string VuruzProcess::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<std::string> VuruzProcess::CodeFor(const std::string& email,
                                                 std::chrono::milliseconds timeout) {
  static const std::regex code(R"(verification code: ([0-9]{6}))");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::optional<std::string> newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    // With `ec`, an outbox that does not exist yet gives an empty loop instead of an exception,
    // and the next round tries again.
    for (const auto& entry : fs::directory_iterator(Outbox(), ec)) {
      if (entry.path().extension() != ".eml") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      std::string mail = text.str();
      if (mail.find("To: " + email + "\r\n") == std::string::npos) continue;
      std::smatch m;
      // At equal modification times the file visited later wins.
      if (std::regex_search(mail, m, code) && (!newest || entry.last_write_time() >= newestTime)) {
        newest = m[1];
        newestTime = entry.last_write_time();
      }
    }
    if (newest) return newest;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace velto::testing
