#pragma once
// One STUN Binding exchange over UDP: does UDP leave this machine, and as which public endpoint.
#include <chrono>
#include <cstdint>
#include <string>

namespace velto::sentinel {

struct StunServer {
  std::string host = "stun.l.google.com";
  std::uint16_t port = 19302;
  // Covers the send and the wait for the reply, not the name lookup.
  std::chrono::milliseconds timeout{3000};
};

struct AuditResult {
  std::string endpoint;
  bool healthy = false;
  std::string advice;
};

// Never fails: every problem ends in a result with its advice text. Blocks for at most the
// timeout plus the name lookup.
AuditResult NetworkAudit(const StunServer& server);

}  // namespace velto::sentinel
