#pragma once
// A WebSocket server on 127.0.0.1 (port 0) inside the test process, driven by a small script
// per connection, so client tests see a real peer without including Asio themselves.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_pki.hpp"

namespace velto::net::nettest {

struct TestFrame {
  std::string data;
  bool binary = false;
};

enum class After {
  kEcho,    // send every text frame back (and record it)
  kRecord,  // record what arrives, answer nothing
  kClose,   // close handshake with code 1000
  kDrop,    // close the TCP connection without a close frame
  kStall,   // neither read nor write again
};

struct WsScript {
  std::vector<TestFrame> sendFirst;    // sent right after the upgrade
  std::chrono::milliseconds pause{0};  // before `then`
  After then = After::kEcho;
};

class WsTestServer {
 public:
  // Only `path` is upgraded; any other target gets HTTP 404.
  explicit WsTestServer(WsScript script = {}, std::string path = "/ws",
                        std::optional<TlsIdentity> tls = std::nullopt);
  ~WsTestServer();

  std::uint16_t port() const;
  std::string url(const std::string& host = "127.0.0.1") const;
  std::vector<std::string> received() const;
  // Waits until at least n frames were received; false on time-out.
  bool waitForReceived(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Accepts TCP connections and never sends a byte: a server that hangs in the handshake.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::uint16_t port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens.
std::uint16_t ClosedPort();

}  // namespace velto::net::nettest
