#include "stun_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velto::sentinel::test {

namespace {

// Kept in host order; put32 writes it big-endian. It is also the XOR mask: all 32 bits for the
// address, the top 16 (0x2112) for the port.
constexpr std::uint32_t kCookie = 0x2112A442;

// Binds to port 0, so the kernel picks a free port, which getsockname reads back into port. The
// caller owns the returned descriptor.
int boundLoopbackSocket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Big-endian, as STUN requires: 0x2112 goes out as 0x21, 0x12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// Binding success response carrying one attribute, with the request's transaction ID.
std::vector<std::uint8_t> successResponse(const std::vector<std::uint8_t>& request,
                                          const std::vector<std::uint8_t>& attribute) {
  std::vector<std::uint8_t> out;
  put16(out, 0x0101);
  // The length leaves out the 20-byte header: 12 for the IPv4 attribute, 24 for the IPv6 one.
  put16(out, static_cast<std::uint16_t>(attribute.size()));
  put32(out, kCookie);
  // Bytes 8 to 19 hold the transaction ID; a request that ends earlier is padded with zeros.
  for (std::size_t i = 8; i < 20; ++i) out.push_back(i < request.size() ? request[i] : 0);
  out.insert(out.end(), attribute.begin(), attribute.end());
  return out;
}

std::vector<std::uint8_t> reply(ResponderMode mode, const std::vector<std::uint8_t>& request,
                                const sockaddr_in& from) {
  std::vector<std::uint8_t> attr;
  switch (mode) {
    case ResponderMode::kXorMapped:
      put16(attr, 0x0020);
      put16(attr, 8);
      attr.push_back(0);
      attr.push_back(0x01);
      put16(attr, static_cast<std::uint16_t>(ntohs(from.sin_port) ^ (kCookie >> 16)));
      put32(attr, ntohl(from.sin_addr.s_addr) ^ kCookie);
      return successResponse(request, attr);
    case ResponderMode::kIPv6Only:
      put16(attr, 0x0020);
      put16(attr, 20);
      attr.push_back(0);
      attr.push_back(0x02);
      put16(attr, 0x1234);
      for (int i = 0; i < 16; ++i) attr.push_back(static_cast<std::uint8_t>(i));
      return successResponse(request, attr);
    case ResponderMode::kShort:
      return std::vector<std::uint8_t>(19, 0x01);
    case ResponderMode::kGarbage: {
      std::vector<std::uint8_t> junk(64);
      // Repeatable bytes without the cookie: byte 4 is 4 * 37 + 5 = 153 (0x99), where a STUN
      // header has 0x21.
      for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 37 + 5);
      return junk;
    }
    case ResponderMode::kSilent:
      break;
  }
  return {};
}

}  // namespace

StunResponder::StunResponder(ResponderMode mode) : mode_(mode) {
  fd_ = boundLoopbackSocket(port_);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
  char byte = 0;
  (void)!::write(stopPipe_[1], &byte, 1);
  thread_.join();
  ::close(fd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::vector<std::uint8_t>> StunResponder::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> StunResponder::senders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return senders_;
}

void StunResponder::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so a stop wins over datagrams still waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;

    std::vector<std::uint8_t> request(2048);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, request.data(), request.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    request.resize(static_cast<std::size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    {
      // One lock covers both pushes, so entry i of each list comes from the same datagram.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      senders_.push_back(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
    }
    std::vector<std::uint8_t> answer = reply(mode_, request, from);
    // An empty answer stands for silence; sending it would put a zero-length datagram on the wire.
    if (!answer.empty()) {
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }
}

std::uint16_t closedLoopbackPort() {
  std::uint16_t port = 0;
  ::close(boundLoopbackSocket(port));
  return port;
}

}  // namespace velto::sentinel::test
