/*
 * Takes a raw byte stream through protocol selection, encryption and multiplexing, and hands back
 * a yamux session with the peer's identity. The public functions differ in direction and in
 * whether they start from a socket; they all end in Upgrade, which puts one time limit around
 * Secure. Ownership passes from the raw stream into the Noise channel and on into the session.
 */
#include "mesh/upgrader.hpp"

#include "mesh/deadline.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/noise_channel.hpp"
#include "mesh/tcp_byte_stream.hpp"

namespace velto::p2p {
namespace {

Task<UpgradedConnection> Secure(std::unique_ptr<ByteStream> raw, const Ed25519Identity& identity,
                                bool outbound, std::optional<PeerId> expected,
                                asio::any_io_executor ex);

Task<UpgradedConnection> Upgrade(std::unique_ptr<ByteStream> raw, asio::any_io_executor ex,
                                 const Ed25519Identity& identity, bool outbound,
                                 std::optional<PeerId> expected,
                                 std::chrono::milliseconds timeout) {
  // Taken before the move, since `raw` is null afterwards. The move leaves the stream object where
  // it is, so the timer can still abort it; that fails the step in progress, and the catch then
  // reports the time-out as the cause.
  ByteStream* stream = raw.get();
  Deadline deadline(ex, timeout, [stream] { stream->Abort(); });
  try {
    co_return co_await Secure(std::move(raw), identity, outbound, std::move(expected), ex);
  } catch (const P2PError&) {
    if (deadline.expired()) throw P2PError("connection upgrade timed out");
    throw;
  }
}

std::unique_ptr<ByteStream> TcpStream(tcp::socket socket) {
  boost::system::error_code ec;
  // Without this, Nagle's algorithm could hold back small handshake messages. A failure is
  // ignored, as the connection works either way.
  socket.set_option(tcp::no_delay(true), ec);
  return std::make_unique<TcpByteStream>(std::move(socket));
}

Task<UpgradedConnection> Secure(std::unique_ptr<ByteStream> raw, const Ed25519Identity& identity,
                                bool outbound, std::optional<PeerId> expected,
                                asio::any_io_executor ex) {
  const std::vector<std::string> noise(1, kNoiseProtocol), yamux(1, kYamuxProtocol);
  // The two ends must take opposite roles here and again below: the dialer proposes, the other
  // side answers.
  if (outbound)
    co_await SelectProtocol(*raw, noise);
  else
    co_await AcceptProtocol(*raw, noise);
  auto secure = co_await NoiseChannel::Handshake(std::move(raw), identity, outbound, expected);
  // Runs over the Noise channel, so this second selection is already encrypted.
  if (outbound)
    co_await SelectProtocol(*secure, yamux);
  else
    co_await AcceptProtocol(*secure, yamux);
  // Read before `secure` is moved: the braces below evaluate left to right, so asking there would
  // go through a null pointer.
  PeerId remote = secure->RemotePeer();
  co_return UpgradedConnection{YamuxSession::Create(ex, std::move(secure), outbound), remote};
}

}  // namespace

Task<UpgradedConnection> UpgradeOutbound(tcp::socket socket, const Ed25519Identity& identity,
                                         std::optional<PeerId> expected,
                                         std::chrono::milliseconds timeout) {
  auto ex = socket.get_executor();
  co_return co_await Upgrade(TcpStream(std::move(socket)), ex, identity, true, std::move(expected),
                             timeout);
}

Task<UpgradedConnection> UpgradeInbound(tcp::socket socket, const Ed25519Identity& identity,
                                        std::chrono::milliseconds timeout) {
  auto ex = socket.get_executor();
  // Passes no expected identity; the caller learns who dialed from remotePeer in the result.
  co_return co_await Upgrade(TcpStream(std::move(socket)), ex, identity, false, std::nullopt,
                             timeout);
}

Task<UpgradedConnection> UpgradeOutbound(std::unique_ptr<ByteStream> raw, asio::any_io_executor ex,
                                         const Ed25519Identity& identity,
                                         std::optional<PeerId> expected,
                                         std::chrono::milliseconds timeout) {
  co_return co_await Upgrade(std::move(raw), ex, identity, true, std::move(expected), timeout);
}

Task<UpgradedConnection> UpgradeInbound(std::unique_ptr<ByteStream> raw, asio::any_io_executor ex,
                                        const Ed25519Identity& identity,
                                        std::chrono::milliseconds timeout) {
  co_return co_await Upgrade(std::move(raw), ex, identity, false, std::nullopt, timeout);
}

}  // namespace velto::p2p
