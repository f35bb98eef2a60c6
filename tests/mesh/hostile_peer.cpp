/*
 * Opens client connections for tests from a chosen source address, at two levels. UpgradeFrom
 * passes the connected socket to UpgradeOutbound and yields its session, while
 * HostilePeer::Connect negotiates noise and yamux itself and starts no session. Its frames are
 * written straight to the channel, so a test decides each header and nothing here replies to what
 * the node sends.
 */
#include "hostile_peer.hpp"

#include "mesh/deadline.hpp"
#include "mesh/multistream_message.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/tcp_byte_stream.hpp"
#include "mesh/yamux_session.hpp"

namespace velto::p2p::testing {

Task<tcp::socket> ConnectFrom(const std::string& from, const Multiaddr& to) {
  auto target = to.Tcp();
  if (!target || target->isName) throw P2PError("not a literal TCP address: " + to.ToString());
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::endpoint remote(asio::ip::make_address(target->host), target->port);
  socket.open(remote.protocol());
  // Binding before the connect fixes the source address; port 0 lets the system pick a free one.
  socket.bind({asio::ip::make_address(from), 0});
  co_await socket.async_connect(remote, asio::use_awaitable);
  co_return socket;
}

Task<UpgradedConnection> UpgradeFrom(const std::string& from, const Multiaddr& to,
                                     const Ed25519Identity& identity) {
  tcp::socket socket = co_await ConnectFrom(from, to);
  co_return co_await UpgradeOutbound(std::move(socket), identity, to.Peer(),
                                     std::chrono::seconds(10));
}

Task<std::unique_ptr<HostilePeer>> HostilePeer::Connect(const std::string& from,
                                                        const Multiaddr& to,
                                                        const Ed25519Identity& identity) {
  tcp::socket socket = co_await ConnectFrom(from, to);
  std::unique_ptr<ByteStream> raw = std::make_unique<TcpByteStream>(std::move(socket));
  const std::vector<std::string> noise(1, kNoiseProtocol), yamux(1, kYamuxProtocol);
  co_await SelectProtocol(*raw, noise);
  auto channel = co_await NoiseChannel::Handshake(std::move(raw), identity, true, to.Peer());
  // Yamux is negotiated over the channel, so this must follow the handshake, which takes over the
  // raw stream.
  co_await SelectProtocol(*channel, yamux);
  co_return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(channel)));
}

Task<> HostilePeer::Frame(YamuxType type, std::uint16_t flags, std::uint32_t id,
                          std::uint32_t length, ByteView payload) {
  // The length is not derived from the payload, so a header can announce more or less than
  // follows.
  auto h = YamuxHeader{type, flags, id, length}.Encode();
  Bytes out(h.begin(), h.end());
  Append(out, payload);
  co_await channel_->Write(out);
}

Task<> HostilePeer::OpenStream(std::uint32_t id, const std::string& protocol, ByteView after) {
  Bytes body;
  AppendMultistreamMessage(body, kMultistreamHeader);
  AppendMultistreamMessage(body, protocol);
  Append(body, after);
  co_await Frame(YamuxType::kData, yamux_flag::kSyn, id, static_cast<std::uint32_t>(body.size()),
                 body);
}

Task<bool> HostilePeer::ReadUntilClosed(std::chrono::milliseconds limit,
                                        std::vector<YamuxHeader>* frames) {
  Deadline deadline(co_await asio::this_coro::executor, limit, [this] { channel_->Abort(); });
  try {
    std::uint8_t raw[kYamuxHeaderBytes];
    while (true) {
      co_await ReadExact(*channel_, raw);
      auto h = YamuxHeader::Decode(raw);
      if (!h) co_return true;
      if (frames) frames->push_back(*h);
      // Only data frames carry a body; in other types the length is a plain value, and skipping
      // that many bytes would lose the frame boundary.
      if (h->type == YamuxType::kData && h->length) {
        Bytes skip(h->length);
        co_await ReadExact(*channel_, skip);
      }
    }
  } catch (const P2PError&) {
  }
  // A close by the node and the abort at the deadline can both end the read loop; only the
  // deadline tells them apart.
  co_return !deadline.expired();
}

}  // namespace velto::p2p::testing
