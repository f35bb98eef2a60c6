#include "mesh/identify_service.hpp"

#include <algorithm>

#include "mesh/address_scope.hpp"
#include "mesh/deadline.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {

Task<IdentifyMessage> ReadIdentify(ByteStream& stream) {
  // Room for the length prefix on top of the message itself.
  Bytes all = co_await ReadToEnd(stream, kIdentifyMaxMessage + kMaxUvarintBytes);
  ByteView in = all;
  std::uint64_t len;
  if (!ReadUvarint(in, len) || len != in.size() || len > kIdentifyMaxMessage)
    throw P2PError("identify: bad message length");
  auto msg = IdentifyMessage::Decode(in);
  if (!msg) throw P2PError("identify: malformed message");
  co_return std::move(*msg);
}

namespace {

// Keeps what the peer of `conn` says about itself, if the key in it is the one the connection
// proved; anything else is not this peer speaking.
// False when it is not kept.
bool Adopt(Host& host, Connection& conn, IdentifyMessage msg) {
  if (!msg.publicKey.empty()) {
    auto key = PublicKey::Decode(msg.publicKey);
    if (!key || PeerId::FromPublicKey(*key) != conn.remotePeer) return false;
  }
  host.peerStore().AddAddrs(conn.remotePeer, msg.ParsedListenAddrs(),
                            host.options().identifiedAddrTtl);
  conn.identified = std::move(msg);
  return true;
}

// What we say about ourselves to the peer of `conn`, framed for the stream.
Bytes DescribeSelf(Host& h, const Connection* conn) {
  IdentifyMessage msg;
  msg.publicKey = h.identity().Public().Encode();
  // Only what the peer may know where it stands (no LAN addresses to a stranger).
  const AddrScope scope = conn ? RemoteScopeOf(conn->remoteAddr) : AddrScope::kPublic;
  for (const auto& a : AddrsFor(h.ListenAddrs(), scope)) msg.listenAddrs.push_back(a.ToBytes());
  msg.protocols = h.Protocols();
  if (conn) msg.observedAddr = conn->remoteAddr.ToBytes();
  msg.protocolVersion = kIdentifyProtocolVersion;
  msg.agentVersion = h.options().agentVersion;
  Bytes body = msg.Encode();
  Bytes out;
  AppendUvarint(out, body.size());
  Append(out, body);
  return out;
}

}  // namespace

void RegisterIdentify(Host& host) {
  std::weak_ptr<Host> weak = host.weak_from_this();
  host.SetStreamHandler(kIdentifyProtocol, [weak](std::shared_ptr<MuxedStream> stream) -> Task<> {
    auto h = weak.lock();
    if (!h) co_return;
    Bytes out = DescribeSelf(*h, h->ConnectionTo(stream->remotePeer()).get());
    co_await stream->Write(out);
    stream->CloseWrite();
  });
  host.SetStreamHandler(kIdentifyPushProtocol,
                        [weak](std::shared_ptr<MuxedStream> stream) -> Task<> {
                          auto msg = co_await ReadIdentify(*stream);
                          stream->CloseWrite();
                          auto h = weak.lock();
                          if (!h) co_return;
                          // Observers hear of pushes too: a peer may start or stop serving
                          // a protocol (the DHT in server mode) while connected.
                          if (auto conn = h->ConnectionTo(stream->remotePeer());
                              conn && Adopt(*h, *conn, std::move(msg)))
                            h->NotifyIdentified(conn);
                        });
}

Task<> PushIdentify(std::shared_ptr<Host> host, std::shared_ptr<Connection> conn) {
  if (!conn->identified) co_return;
  const auto& protocols = conn->identified->protocols;
  if (std::find(protocols.begin(), protocols.end(), kIdentifyPushProtocol) == protocols.end())
    co_return;
  try {
    auto stream = conn->session->OpenStream();
    const std::vector<std::string> push(1, kIdentifyPushProtocol);
    {
      MuxedStream* raw = stream.get();
      Deadline deadline(host->executor(), host->options().negotiateTimeout,
                        [raw] { raw->Reset(); });
      co_await SelectProtocol(*stream, push);
    }
    const Bytes out = DescribeSelf(*host, conn.get());
    co_await stream->Write(out);
    stream->CloseWrite();
  } catch (const std::exception&) {
    // The peer learns our addresses on its next connection instead.
  }
}

Task<> RunIdentify(std::shared_ptr<Host> host, std::shared_ptr<Connection> conn) {
  try {
    auto stream = conn->session->OpenStream();
    // A peer that never answers must not keep the stream open.
    MuxedStream* raw = stream.get();
    Deadline deadline(host->executor(), host->options().negotiateTimeout, [raw] { raw->Reset(); });
    const std::vector<std::string> protocols(1, kIdentifyProtocol);
    co_await SelectProtocol(*stream, protocols);
    stream->CloseWrite();
    if (Adopt(*host, *conn, co_await ReadIdentify(*stream))) host->NotifyIdentified(conn);
  } catch (const std::exception&) {
    // Peers that do not speak identify are still connected.
  }
}

}  // namespace velto::p2p
