#pragma once
// Debian's coturn (turnserver) in this namespace with the shared-secret credentials the vuruz
// issues at sign-in (use-auth-secret), killed with the object. Its log (verbose: every session
// with its user name) goes to a file.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

class TurnServerProcess {
 public:
  TurnServerProcess() = default;
  ~TurnServerProcess();
  TurnServerProcess(const TurnServerProcess&) = delete;
  TurnServerProcess& operator=(const TurnServerProcess&) = delete;

  // Listens on every address given (UDP and TCP, port 3478), relays from the first; empty on
  // success once its listeners are open.
  std::string Start(const std::filesystem::path& dir, const std::vector<std::string>& addresses,
                    const std::string& secret,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace velto::testing
