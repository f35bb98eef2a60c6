#include "raw_ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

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
  if (receiveBuffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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
  in_.erase(0, end + 4);
  return upgraded;
}

bool RawWsClient::sendFrame(int opcode, std::string_view payload) {
  if (fd_ < 0) return false;
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // Masked with a zero key: valid, and the payload stays as it is.
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  f.append(4, '\0');
  f.append(payload);
  std::size_t sent = 0;
  while (sent < f.size()) {
    ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawWsClient::fill(Clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
    if (in_.size() >= 2) {
      auto b1 = static_cast<unsigned char>(in_[1]);
      std::size_t header = 2, length = b1 & 0x7f;
      if (length == 126 && in_.size() >= 4) {
        length = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        header = 4;
      } else if (length == 127 && in_.size() >= 10) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(in_[2 + i]);
        header = 10;
      }
      bool lengthKnown = (b1 & 0x7f) < 126 || header > 2;
      if (lengthKnown && in_.size() >= header + length) {
        Frame f;
        f.opcode = static_cast<unsigned char>(in_[0]) & 0x0f;
        f.payload = in_.substr(header, length);
        in_.erase(0, header + length);
        return f;
      }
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
    if (f->opcode == 1 && f->payload.find(text) != std::string::npos) return f->payload;
  }
  return std::nullopt;
}

bool RawWsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) {
    in_.clear();
    fill(deadline);
  }
  return ended_;
}

}  // namespace velto::testing
