/*
 * Drives a WebSocket connection over a blocking TCP socket and leaves the handling of frames to
 * the test: pings and close frames are handed out by Read, not answered. Connect adds the HTTP
 * upgrade to Open, and SendFrame encodes a frame for SendRaw. Incoming bytes pass through fill
 * into in_, from which Connect cuts the response header and Read cuts whole frames. Once recv
 * reports an end or an error, ended_ stops further reading, but frames already in in_ can still be
 * read.
 */
#include "raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "protocol/ws_frame.hpp"

namespace velto::testing {

using Clock = std::chrono::steady_clock;

RawWsClient::~RawWsClient() {
  Close();
}

void RawWsClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWsClient::Open(std::uint16_t port, const std::string& source, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The port stays 0, so the kernel picks one and only the source address is fixed.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

bool RawWsClient::Connect(std::uint16_t port, const std::string& source, int receiveBuffer) {
  if (!Open(port, source, receiveBuffer)) return false;
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return false;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return false;
  bool upgraded = in_.rfind("HTTP/1.1 101", 0) == 0;
  // Only the header is removed: the server's first frame may have arrived together with the 101
  // response, and Read needs it.
  in_.erase(0, end + 4);
  return upgraded;
}

bool RawWsClient::SendFrame(int opcode, std::string_view payload, bool fin, bool masked) {
  std::string f;
  std::optional<protocol::ws::MaskKey> mask;
  if (masked) mask = protocol::ws::MaskKey{0x5a, 0x0f, 0xc3, 0x81};
  protocol::ws::AppendFrame(f, static_cast<protocol::ws::Opcode>(opcode), payload, mask);
  // The top bit of the first byte is FIN, so a text frame's 0x81 becomes 0x01.
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return SendRaw(f);
}

bool RawWsClient::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// True means that some bytes were added, not that a frame is complete, so callers check in_ again
// and loop.
bool RawWsClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Zero is let through: poll then returns at once, but still picks up data that is already
  // waiting.
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  in_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawWsClient::Frame> RawWsClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    protocol::ws::FrameHeader h;
    // The header must be complete before its sizes are used. Subtracting, rather than adding the
    // two sizes, keeps a huge 64-bit payload length from overflowing the comparison.
    if (protocol::ws::ParseHeader(in_, h) == protocol::ws::HeaderStatus::kComplete &&
        in_.size() - h.headerSize >= h.payloadSize) {
      Frame f;
      f.opcode = static_cast<int>(h.opcode);
      f.payload = in_.substr(h.headerSize, static_cast<std::size_t>(h.payloadSize));
      if (h.masked) protocol::ws::ApplyMask(f.payload.data(), f.payload.size(), h.mask);
      in_.erase(0, h.headerSize + f.payload.size());
      return f;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> RawWsClient::ReadTextContaining(std::string_view text,
                                                           std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto f = Read(left);
    if (!f) return std::nullopt;
    // Frames that do not match have already been removed from in_ by Read, so a later call cannot
    // find them.
    if (f->opcode == 1 && f->payload.find(text) != std::string::npos) return f->payload;
  }
  return std::nullopt;
}

bool RawWsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) {
    // Drops unread frames too, so in_ does not grow while waiting. A recv error such as a
    // connection reset also sets ended_ and counts as closed.
    in_.clear();
    fill(deadline);
  }
  return ended_;
}

}  // namespace velto::testing
