/*
 * Adapts Asio socket calls to the ByteStream interface: failures become P2PError, and an orderly
 * end of the connection becomes a read of 0.
 */
#include "mesh/tcp_byte_stream.hpp"

namespace velto::p2p {

Task<std::size_t> TcpByteStream::ReadSome(std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw P2PError("tcp read: " + ec.message());
  co_return n;
}

Task<> TcpByteStream::Write(ByteView data) {
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw P2PError("tcp write: " + ec.message());
}

void TcpByteStream::Abort() {
  boost::system::error_code ec;
  // Errors are ignored so that aborting an already closed socket does not throw; closing cancels
  // reads and writes still pending.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace velto::p2p
