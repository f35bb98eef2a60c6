/*
 * Runs a Node.js child and talks to it over two pipes, one JSON object per line each way. The
 * constructor blocks until the child's "ready" event has given its id and addresses. Command and
 * WaitEvent both read through NextLine, and whatever they read but did not want goes to pending_,
 * which WaitEvent searches first, so an event that arrives during a Command is kept. Nothing is
 * locked, so one thread at a time may use a peer.
 */
#include "js_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "child_process.hpp"

namespace velto::p2p::testing {

std::string JsPeer::Dir() {
  const char* dir = std::getenv("VELTO_JS_PEER_DIR");
  if (!dir) throw std::runtime_error("VELTO_JS_PEER_DIR is not set");
  return dir;
}

namespace {

// The peer runs on the Node.js build its lockfile installs, not on whatever `node` the machine
// has: the libp2p packages need a newer one than some distributions ship.
std::string NodeBinary(const std::string& dir) {
  std::string node = dir + "/bin/node";
  if (access(node.c_str(), X_OK) != 0)
    throw std::runtime_error(node + " is missing: run tests/mesh/js/install.sh " + dir);
  return node;
}

}  // namespace

JsPeer::JsPeer(std::vector<std::string> args) {
  std::string dir = Dir();
  // In each pair [0] is read and [1] written. O_CLOEXEC keeps our ends out of the child, which
  // would otherwise hold its own input open and never see it end.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv{NodeBinary(dir), dir + "/peer.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  pid_ = velto::testing::SpawnChild(argv, {}, {toChild[0], fromChild[1], -1}, error);
  // With our copy of the child's write end left open, read on out_ would not report the end of
  // output when the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  if (pid_ < 0) {
    close(in_);
    close(out_);
    throw std::runtime_error("js peer: " + error);
  }
  auto ready = WaitEvent("ready", std::chrono::seconds(30));
  if (ready.is_null()) {
    // A destructor does not run for an object whose constructor throws, so the child and pipes are
    // released here.
    Shutdown();
    throw std::runtime_error("js peer did not start");
  }
  id_ = ready["id"];
  for (auto& a : ready["addrs"]) addrs_.push_back(a);
}

JsPeer::~JsPeer() {
  Shutdown();
}

void JsPeer::Shutdown() {
  if (in_ >= 0) close(in_);  // the peer stops when its input ends
  in_ = -1;
  if (pid_ > 0) {
    // Up to 50 waits of 100 ms, about 5 seconds, for a clean exit before SIGKILL. Either way the
    // child is reaped.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100 * 1000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
}

nlohmann::json JsPeer::NextLine(std::chrono::steady_clock::time_point until) {
  while (true) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) return j;
      continue;  // a log line of the peer's, not ours
    }
    // Recomputed from the fixed deadline on each pass, so partial lines and log output cannot
    // stretch the wait. Complete lines already in the buffer are returned even after the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    // End of output and a read error look the same to callers as a timeout: null.
    if (n <= 0) return nullptr;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

nlohmann::json JsPeer::Command(nlohmann::json cmd, std::chrono::milliseconds timeout) {
  cmd["seq"] = ++seq_;
  std::string line = cmd.dump() + "\n";
  if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("js peer input closed");
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto j = NextLine(until);
    if (j.is_null()) return nlohmann::json{{"ok", false}, {"error", "no reply in time"}};
    // Replies are matched by number, so a late answer to an earlier command that timed out is not
    // taken for this one.
    if (j.contains("reply") && j["reply"] == seq_) return j;
    pending_.push_back(std::move(j));
  }
}

nlohmann::json JsPeer::WaitEvent(const std::string& name, std::chrono::milliseconds timeout) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->value("event", "") == name) {
      // Moved out first, because erase invalidates the iterator.
      auto j = std::move(*it);
      pending_.erase(it);
      return j;
    }
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto j = NextLine(until);
    if (j.is_null()) return j;
    if (j.value("event", "") == name) return j;
    pending_.push_back(std::move(j));
  }
}

}  // namespace velto::p2p::testing
