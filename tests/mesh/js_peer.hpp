#pragma once
// A js-libp2p node in a child process (tests/mesh/js/peer.mjs), driven by JSON lines.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velto::p2p::testing {

class JsPeer {
 public:
  // Starts `node peer.mjs` with `args` from the installed peer directory (VELTO_JS_PEER_DIR)
  // and waits for it to be ready; it is killed if the test dies. Throws std::runtime_error
  // when it does not start.
  explicit JsPeer(std::vector<std::string> args = {});
  ~JsPeer();

  const std::string& id() const { return id_; }
  const std::vector<std::string>& addrs() const { return addrs_; }

  // Sends a command and waits for its reply (which has "ok" and, on failure, "error").
  nlohmann::json Command(nlohmann::json cmd,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next event with the given name, or null after `timeout`.
  nlohmann::json WaitEvent(const std::string& name,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Where the test set-up installed the peer.
  static std::string Dir();

 private:
  nlohmann::json NextLine(std::chrono::steady_clock::time_point until);
  void Shutdown();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<nlohmann::json> pending_;
  int seq_ = 0;
  std::string id_;
  std::vector<std::string> addrs_;
};

}  // namespace velto::p2p::testing
