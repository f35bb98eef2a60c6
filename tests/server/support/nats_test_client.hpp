#pragma once
// A NATS client that speaks the text protocol over a plain socket, for tests that play someone
// else on the bus: it connects (perhaps without the right credentials), publishes whatever
// bytes it likes, listens in to capture what others publish, and reports the server's verdict on
// each step.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::testing {

class NatsTestClient {
 public:
  NatsTestClient() = default;
  ~NatsTestClient();
  NatsTestClient(const NatsTestClient&) = delete;
  NatsTestClient& operator=(const NatsTestClient&) = delete;

  // Empty once the server accepted the connection, else its error line (or why not).
  std::string Connect(std::uint16_t port, const std::string& user = {},
                      const std::string& password = {});
  // Empty once the server took the message, else its error line.
  std::string Publish(std::string_view subject, std::string_view payload,
                      std::string_view reply = {});
  // Empty once the server took the subscription, else its error line.
  std::string Subscribe(std::string_view subject);
  struct Message {
    std::string subject, reply, payload;
  };
  // The next message of the subscription, or an empty subject on a time-out.
  Message NextMessage(std::chrono::milliseconds timeout);

 private:
  // The next protocol line that is not a PING (which is answered), or empty on a time-out.
  std::string readLine(std::chrono::milliseconds timeout);
  // "+OK" and "PONG" are success; an "-ERR" line is returned.
  std::string verdict();
  bool sendAll(std::string_view data);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace velto::testing
