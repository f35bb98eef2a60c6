#pragma once
// One client connection as the frame handler sees it. The transport (WebSocket over TCP or TLS)
// implements it; every operation is safe from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velto::server {

namespace close_code {
constexpr std::uint16_t kNormal = 1000;
constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kPolicy = 1008;
constexpr std::uint16_t kTooBig = 1009;
constexpr std::uint16_t kTryAgainLater = 1013;
}  // namespace close_code

class Session {
 public:
  virtual ~Session() = default;
  // Queues one text frame; frames go out in the order of the calls. `written` runs once, with
  // true when the frame has been written to the socket and false when it never will be.
  virtual void Send(std::string frame, std::function<void(bool written)> written = {}) = 0;
  // Like Send, for a caller that needs the frame only when it is not written: then it comes
  // back to `unsent`, so the caller keeps no copy of it meanwhile.
  virtual void SendOrGiveBack(std::string frame, std::function<void(std::string frame)> unsent) {
    auto copy = std::make_shared<std::string>(frame);
    Send(std::move(frame), [copy, u = std::move(unsent)](bool written) {
      if (!written) u(std::move(*copy));
    });
  }
  // Writes what is queued, then closes with the given WebSocket close code.
  virtual void Close(std::uint16_t code, std::string reason) = 0;
  // Ends the connection at once, without a close handshake: for a peer not worth more reads.
  virtual void Abort() = 0;
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace velto::server
