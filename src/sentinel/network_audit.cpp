/*
 * Tests whether UDP reaches a STUN server and an answer comes back. NetworkAudit resolves the
 * host, connects a datagram socket, sends one binding request and waits for one reply. Each
 * failing step returns at once with its own advice, so the advice shows how far the audit got. The
 * call blocks, and its deadline starts after the name lookup, so server.timeout does not limit
 * that part.
 */
#include "sentinel/network_audit.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "sentinel/stun_parse.hpp"
#include "sentinel/stun_request.hpp"
#include "sentinel/transaction_id.hpp"

namespace velto::sentinel {

namespace {

constexpr std::size_t kReceiveBufferSize = 1024;
constexpr const char* kUnknown = "Unknown";
constexpr const char* kUnparseable = "Unknown (STUN response unparseable)";
constexpr const char* kAdviceDns = "DNS lookup failed for STUN server.";
constexpr const char* kAdviceSocket = "CRITICAL: Could not open UDP socket. Check firewall.";
constexpr const char* kAdviceWrite = "CRITICAL: UDP write failed. Check egress on port 19302.";
constexpr const char* kAdviceNoReply =
    "WARNING: STUN reply not received within 3s. UDP may be blocked outbound. Try `sudo ufw "
    "allow out 19302/udp`.";
constexpr const char* kAdviceVerified = "UDP path verified. NAT-mapped address: ";

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Closes the descriptor on each return path of NetworkAudit. Copies are disabled because two
// owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string localAddressText(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return kUnknown;
  }
  char ip[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip)) return kUnknown;
  return std::string(ip) + ":" + std::to_string(ntohs(local.sin_port));
}

// One datagram before the deadline; its length, or -1 on time-out or a receive error (an ICMP
// "port unreachable" shows up here as ECONNREFUSED on the connected socket).
ssize_t receiveBefore(int fd, std::span<std::uint8_t> buffer,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed in each round so that interruptions do not extend the wait. Rounding up matters
    // near the end: 0.4 ms left becomes 1 ms, where truncation would give 0 and stop early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    // poll can report a datagram that is then dropped, for example for a bad checksum;
    // MSG_DONTWAIT turns that into EAGAIN and another round instead of a block past the deadline.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n;
  }
}

}  // namespace

AuditResult NetworkAudit(const StunServer& server) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (server.host.empty() || getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return {kUnknown, false, kAdviceDns};
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  // For UDP, connect sends nothing; it fixes the peer, so datagrams from other addresses are not
  // delivered and ICMP errors reach recv.
  if (sock.fd() < 0 || ::connect(sock.fd(), addresses->ai_addr, addresses->ai_addrlen) != 0) {
    return {kUnknown, false, kAdviceSocket};
  }

  const auto deadline = std::chrono::steady_clock::now() + server.timeout;

  const StunBindingRequest request = buildBindingRequest(randomTransactionId());
  ssize_t sent;
  do {
    sent = ::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) return {kUnknown, false, kAdviceWrite};

  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  ssize_t received = receiveBefore(sock.fd(), buffer, deadline);
  // Covers both -1 and replies too short for a STUN header. The cast keeps the comparison signed;
  // as an unsigned value, -1 would pass as a huge length.
  if (received < static_cast<ssize_t>(kStunHeaderSize)) {
    return {localAddressText(sock.fd()), false, kAdviceNoReply};
  }

  std::string endpoint =
      parseSTUNMappedAddress(std::span<const std::uint8_t>(buffer.data(), received));
  // A reply without a readable address still counts as healthy, since its arrival shows that the
  // path works both ways.
  if (endpoint.empty()) endpoint = kUnparseable;
  return {endpoint, true, kAdviceVerified + endpoint};
}

}  // namespace velto::sentinel
