#include "mesh/circuit_transport.hpp"

#include <algorithm>

#include "mesh/deadline.hpp"
#include "mesh/multistream_select.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

// Temporaries with destructors stay out of co_await expressions here: GCC 12 may destroy them
// twice.
Task<> WriteRelayMessage(ByteStream& stream, const Bytes& body) {
  const Bytes framed = FrameRelayMessage(body);
  co_await stream.Write(framed);
}

}  // namespace

Task<Bytes> ReadRelayMessage(ByteStream& stream) {
  Bytes prefix;
  std::uint64_t len = 0;
  while (true) {
    std::uint8_t byte;
    co_await ReadExact(stream, std::span(&byte, 1));
    prefix.push_back(byte);
    auto d = DecodeUvarint(prefix);
    if (d.status == VarintStatus::kOk) {
      len = d.value;
      break;
    }
    if (d.status == VarintStatus::kInvalid) throw P2PError("relay: bad message length");
  }
  if (len > kRelayMaxMessage)
    throw P2PError("relay: message of " + std::to_string(len) + " bytes exceeds 4096");
  Bytes body(len);
  co_await ReadExact(stream, body);
  co_return body;
}

Task<std::shared_ptr<Connection>> ConnectRelay(Host& host, const Multiaddr& relayAddr,
                                               const PeerId& relay) {
  if (auto c = host.ConnectionTo(relay); c && !IsCircuitAddr(c->remoteAddr)) co_return c;
  for (const auto& c : host.Connections())
    if (c->remotePeer == relay && !c->session->closed() && !IsCircuitAddr(c->remoteAddr))
      co_return c;
  if (relayAddr.parts().size() > 1) {
    auto c = co_await host.Dial(relayAddr);
    if (IsCircuitAddr(c->remoteAddr))
      throw P2PError("relay " + relay.ToString() + " is only reachable through another relay");
    co_return c;
  }
  std::string errors;
  for (const auto& a : host.peerStore().Addrs(relay)) {
    if (IsCircuitAddr(a)) continue;
    try {
      const Multiaddr withPeer = a.WithPeer(relay);
      co_return co_await host.Dial(withPeer);
    } catch (const std::exception& e) {
      errors += errors.empty() ? "" : "; ";
      errors += e.what();
    }
  }
  throw P2PError("cannot reach relay " + relay.ToString() +
                 (errors.empty() ? ": no direct address known" : ": " + errors));
}

bool IsCircuitAddr(const Multiaddr& addr) {
  return std::any_of(addr.parts().begin(), addr.parts().end(),
                     [](auto& p) { return p.code == proto::kP2pCircuit; });
}

Multiaddr CircuitAddr(const Multiaddr& relayAddr, const PeerId& relay) {
  Bytes bytes = relayAddr.WithPeer(relay).ToBytes();
  AppendUvarint(bytes, proto::kP2pCircuit);
  return *Multiaddr::FromBytes(bytes);
}

Task<std::shared_ptr<Connection>> DialCircuit(std::shared_ptr<Host> host, Multiaddr circuit,
                                              PeerId target) {
  const auto& parts = circuit.parts();
  auto at = std::find_if(parts.begin(), parts.end(),
                         [](auto& p) { return p.code == proto::kP2pCircuit; });
  // Only <relay>/p2p-circuit: anything after the circuit part would be a second hop.
  if (at == parts.end() || at + 1 != parts.end())
    throw P2PError("cannot dial " + circuit.ToString() + ": not a single-hop circuit address");
  // The circuit part is last and has no value: dropping its code (two varint bytes) leaves the
  // relay's address.
  Bytes bytes = circuit.ToBytes();
  auto relayAddr = Multiaddr::FromBytes(ByteView(bytes).first(bytes.size() - 2));
  auto relay = relayAddr ? relayAddr->Peer() : std::nullopt;
  if (!relay)
    throw P2PError("cannot dial " + circuit.ToString() + ": no /p2p/ relay ID before /p2p-circuit");
  if (*relay == target)
    throw P2PError("cannot dial " + circuit.ToString() + ": relay is the target");
  if (*relay == host->Id())
    throw P2PError("cannot dial " + circuit.ToString() + ": we are the relay");

  auto conn = co_await ConnectRelay(*host, *relayAddr, *relay);
  auto stream = conn->session->OpenStream();
  const std::string where = "relay " + relay->ToString();
  {
    MuxedStream* raw = stream.get();
    Deadline deadline(host->executor(), host->options().dialTimeout, [raw] { raw->Reset(); });
    std::optional<HopMessage> reply;
    try {
      const std::vector<std::string> hop(1, kRelayHopProtocol);
      co_await SelectProtocol(*stream, hop);
      HopMessage connect;
      connect.type = HopMessage::Type::kConnect;
      connect.peer = RelayPeer{target.bytes(), {}};
      const Bytes request = connect.Encode();
      co_await WriteRelayMessage(*stream, request);
      Bytes answer = co_await ReadRelayMessage(*stream);
      reply = HopMessage::Decode(answer);
    } catch (const P2PError& e) {
      if (deadline.expired()) throw P2PError(where + ": no answer to CONNECT in time");
      throw P2PError(where + ": " + e.what());
    }
    if (!reply || reply->type != HopMessage::Type::kStatus || !reply->status) {
      stream->Reset();
      throw P2PError(where + ": malformed answer to CONNECT");
    }
    if (*reply->status != RelayStatus::kOk) {
      stream->Reset();
      throw P2PError(where + " refused the circuit to " + target.ToString() + ": " +
                     RelayStatusName(*reply->status));
    }
  }
  stream->SetNegotiated(kRelayHopProtocol, *relay);
  std::unique_ptr<ByteStream> pipe = std::make_unique<CircuitStream>(stream);
  const asio::any_io_executor ex = host->executor();
  const std::optional<PeerId> expected = target;
  auto up = co_await UpgradeOutbound(std::move(pipe), ex, host->identity(), expected,
                                     host->options().upgradeTimeout);
  co_return host->AddConnection(std::move(up), circuit, true);
}

Task<> AcceptCircuit(std::shared_ptr<Host> host, std::shared_ptr<MuxedStream> stream,
                     const RelayFilter& accepts) {
  const PeerId relay = stream->remotePeer();
  auto answer = [&](RelayStatus status) -> Task<> {
    StopMessage m;
    m.type = StopMessage::Type::kStatus;
    m.status = status;
    const Bytes body = m.Encode();
    co_await WriteRelayMessage(*stream, body);
  };
  std::optional<StopMessage> request;
  {
    MuxedStream* raw = stream.get();
    Deadline deadline(host->executor(), host->options().negotiateTimeout, [raw] { raw->Reset(); });
    Bytes body = co_await ReadRelayMessage(*stream);
    request = StopMessage::Decode(body);
  }
  std::optional<PeerId> source;
  if (request && request->peer) source = PeerId::FromMultihash(request->peer->id);
  RelayStatus status = RelayStatus::kOk;
  if (!request)
    status = RelayStatus::kMalformedMessage;
  else if (request->type != StopMessage::Type::kConnect)
    status = RelayStatus::kUnexpectedMessage;
  else if (!source)
    status = RelayStatus::kMalformedMessage;
  else if (*source == host->Id() || *source == relay || !accepts(relay))
    status = RelayStatus::kPermissionDenied;
  else if (host->Connections().size() >= host->options().maxConnections)
    status = RelayStatus::kResourceLimitExceeded;
  co_await answer(status);
  if (status != RelayStatus::kOk) {
    stream->CloseWrite();
    co_return;
  }

  Multiaddr circuit;
  if (auto relayConn = host->ConnectionTo(relay);
      relayConn && !IsCircuitAddr(relayConn->remoteAddr))
    circuit = CircuitAddr(relayConn->remoteAddr, relay);
  else
    circuit = CircuitAddr(Multiaddr(), relay);
  std::unique_ptr<ByteStream> pipe = std::make_unique<CircuitStream>(stream);
  const asio::any_io_executor ex = host->executor();
  auto up = co_await UpgradeInbound(std::move(pipe), ex, host->identity(),
                                    host->options().upgradeTimeout);
  // The relay names who is calling; Noise proves it. A relay that lies gets no connection.
  if (up.remotePeer != *source) {
    stream->Reset();
    throw P2PError("relayed peer is not the one the relay named");
  }
  host->AddConnection(std::move(up), circuit, false);
}

}  // namespace velto::p2p
