/*
 * Runs a single ping through the shell and sorts the outcome by exit status and printed text
 * together, because the status alone does not tell an unanswered probe from other failures.
 */
#include "ping_probe.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

namespace velto::testing {

namespace {

struct Result {
  // Stays -1 when the command did not exit normally, for instance when a signal ended it; no
  // branch of PingFrom accepts that value, so it throws.
  int status = -1;
  std::string output;
};

Result Capture(const std::string& command) {
  Result r;
  // Error output is merged in because PingFrom searches it for "Network is unreachable" and quotes
  // it in its exception.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

PingOutcome PingFrom(const std::string& netns, const std::string& address) {
  if (Capture("command -v ping").status != 0)
    throw std::runtime_error("ping is not installed (Debian's iputils-ping)");
  Result r = Capture("ip netns exec " + netns + " ping -n -c1 -W1 " + address);
  if (r.status == 0) return PingOutcome::Answered;
  // 1: the probe went out and nothing answered; 2 with no route: it could not go out at all.
  if (r.status == 1 && r.output.find("1 packets transmitted") != std::string::npos)
    return PingOutcome::Unreachable;
  if (r.status == 2 && r.output.find("Network is unreachable") != std::string::npos)
    return PingOutcome::Unreachable;
  throw std::runtime_error("ping from " + netns + " to " + address + " failed (exit " +
                           std::to_string(r.status) + "): " + r.output);
}

}  // namespace velto::testing
