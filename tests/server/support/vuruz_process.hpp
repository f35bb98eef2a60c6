#pragma once
// A real vuruz process on a free loopback port with its own data directory; its log is
// captured line by line so tests can wait for lines and check what was (not) logged.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velto::testing {

class VuruzProcess {
 public:
  // `dir` holds the database and the outbox; it is created when missing and kept.
  VuruzProcess(std::filesystem::path dir, std::vector<std::string> extraArgs = {});
  ~VuruzProcess();

  // Starts the server and waits for its listening line; empty on success.
  std::string Start();
  // SIGTERM, then waits; returns the exit status (or -1 when it had to be killed).
  int Stop();

  std::uint16_t Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  std::filesystem::path Outbox() const { return dir_ / "outbox"; }
  std::filesystem::path Database() const { return dir_ / "vuruz.db"; }
  pid_t Pid() const { return pid_; }

  // Whether some log line so far contains `text`.
  bool Logged(const std::string& text);
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
  std::string Log();

  // The newest code mailed to `email`, read from the outbox.
  std::optional<std::string> CodeFor(const std::string& email,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // The flags every test server runs with: fast hashing, loopback, a free port.
  static std::vector<std::string> BaseArgs(const std::filesystem::path& dir);

 private:
  void readLog(int fd);

  std::filesystem::path dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  // Read by test threads that dial while the main thread restarts the server.
  std::atomic<std::uint16_t> port_{0};
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
};

// A fresh directory under the system's temporary directory.
std::filesystem::path MakeTempDir(const std::string& prefix);

}  // namespace velto::testing
