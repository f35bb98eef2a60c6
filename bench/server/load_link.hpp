// One client connection of the load tool: a WebSocket over TCP whose frames are gathered into
// one write while the previous one is in flight and parsed many to a read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asio/asio.hpp"
#include "protocol/ws_frame.hpp"

namespace velto::bench {

// What goes on the wire for one server.
class LoadProtocol {
 public:
  virtual ~LoadProtocol() = default;
  // The WebSocket path the server serves.
  virtual std::string_view path() const = 0;
  virtual bool binary() const = 0;
  // Messages a connection sends first, for `user` (sign-in, subscription).
  virtual std::vector<std::string> hello(const std::string& user) = 0;
  // True once the bytes received so far show the hello was taken.
  virtual bool ready(std::string_view received) = 0;
  virtual std::string publish(int pair, std::uint64_t seq) = 0;
  // Feeds one received WebSocket message; `pending` is this connection's carry-over for
  // protocols that stream across messages. Calls `onMessage` per relayed envelope and `reply`
  // for what must be answered (NATS pings).
  virtual void feed(std::string& pending, std::string_view message,
                    const std::function<void(std::uint64_t)>& onMessage,
                    const std::function<void(std::string_view)>& reply) = 0;
};

class LoadLink : public std::enable_shared_from_this<LoadLink> {
 public:
  LoadLink(boost::asio::io_context& ioc, LoadProtocol& protocol);

  // Connects from `source` (empty: any) to `host`, upgrades, sends the hello and waits until the
  // server took it. Messages that came after the answer in the same read are kept for read().
  boost::asio::awaitable<void> open(int port, const std::string& user, const std::string& source,
                                    const std::string& host = "127.0.0.1");
  // Creates the socket now, in the calling thread's network namespace; open() then uses it.
  void prepare();
  // Reads until the connection ends, handing relayed envelopes to `onMessage`.
  boost::asio::awaitable<void> read(std::function<void(std::uint64_t)> onMessage);
  void send(std::string_view message);
  // Asks the server to close (a close frame); read() ends once it has.
  void closeGracefully();
  void close();
  // Connects from `source`, upgrades, sends `hello` and returns the first message that contains
  // `until`; empty when the connection ended before it (closeCode() then tells how).
  boost::asio::awaitable<std::string> ask(int port, const std::string& source,
                                          std::string_view hello, std::string_view until);
  // The code of the server's close frame; 0 when none came.
  std::uint16_t closeCode() const { return closeCode_; }

 private:
  boost::asio::awaitable<void> upgrade(int port);
  boost::asio::awaitable<bool> readMore();
  // Hands every whole message received so far to `each` and answers pings; false once the
  // connection closed or broke the framing.
  bool takeMessages(const std::function<void(std::string_view)>& each);
  void queue(protocol::ws::Opcode opcode, std::string_view payload);
  void flush();

  boost::asio::ip::tcp::socket socket_;
  LoadProtocol& protocol_;
  protocol::ws::MaskKey mask_;
  std::string out_, writing_;
  bool inFlight_ = false, flushPosted_ = false;
  std::vector<char> in_;
  std::size_t used_ = 0;
  bool filled_ = false;  // the last read took all the room there was
  std::string fragments_, pending_;
  std::uint16_t closeCode_ = 0;
  std::vector<std::string> early_;  // after the hello's answer, before read()
};

}  // namespace velto::bench
