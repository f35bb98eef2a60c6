#pragma once
// A WebSocket client on a plain blocking socket, for what a real client never does: speak from
// another loopback address, stop reading, never answer a ping, or never sign in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::testing {

class RawWsClient {
 public:
  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
    std::string payload;
  };

  RawWsClient() = default;
  ~RawWsClient();
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // TCP to 127.0.0.1:port from `source`; a small `receiveBuffer` (bytes, 0: the default) keeps
  // what the kernel holds for a reader that stops reading small.
  bool Open(std::uint16_t port, const std::string& source = "127.0.0.1", int receiveBuffer = 0);
  // Open, then the upgrade on /ws; true once the server answered 101.
  bool Connect(std::uint16_t port, const std::string& source = "127.0.0.1", int receiveBuffer = 0);
  bool SendText(std::string_view payload) { return SendFrame(1, payload); }
  bool SendBinary(std::string_view payload) { return SendFrame(2, payload); }
  // One frame as given: a fragment when not `fin`, and without a mask when not `masked`
  // (which no client may send).
  bool SendFrame(int opcode, std::string_view payload, bool fin = true, bool masked = true);
  bool SendRaw(std::string_view bytes);
  // The next frame, or nothing when none came within `timeout` or the connection ended.
  std::optional<Frame> Read(std::chrono::milliseconds timeout);
  // The next text frame whose payload contains `text`, skipping others.
  std::optional<std::string> ReadTextContaining(std::string_view text,
                                                std::chrono::milliseconds timeout);
  // Reads and discards until the server ends the TCP connection; false if it is still open.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool ended_ = false;
  std::string in_;
};

}  // namespace velto::testing
