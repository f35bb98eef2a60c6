#pragma once
// A STUN server on a loopback UDP socket, for tests: answers each Binding request the way
// the chosen mode says and records what it received.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::sentinel::test {

enum class ResponderMode {
  kXorMapped,  // a real Binding success response: XOR-MAPPED-ADDRESS of the sender
  kSilent,     // reads the request, never answers
  kShort,      // answers 19 bytes
  kGarbage,    // answers 64 bytes that are no STUN message
  kIPv6Only,   // a success response whose only mapped address is IPv6
};

class StunResponder {
 public:
  explicit StunResponder(ResponderMode mode);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // Each received datagram and its sender as "127.0.0.1:port".
  std::vector<std::vector<std::uint8_t>> requests() const;
  std::vector<std::string> senders() const;

 private:
  void serve();

  ResponderMode mode_;
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> requests_;
  std::vector<std::string> senders_;
  std::thread thread_;
};

// A loopback UDP port with nothing listening on it.
std::uint16_t closedLoopbackPort();

}  // namespace velto::sentinel::test
