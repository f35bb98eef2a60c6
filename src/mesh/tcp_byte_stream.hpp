/*
 * Puts a TCP socket, which it takes over and closes when destroyed, behind the read, write and
 * abort calls of ByteStream.
 */
#pragma once
// A TCP socket as a ByteStream.
#include "mesh/byte_stream.hpp"

namespace velto::p2p {

class TcpByteStream : public ByteStream {
 public:
  explicit TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {}
  Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) override;
  Task<> Write(ByteView data) override;
  void Abort() override;
  tcp::socket& socket() { return socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace velto::p2p
