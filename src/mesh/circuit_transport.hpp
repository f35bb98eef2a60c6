#pragma once
// Circuits through a relay: the stream a relay hands over becomes the raw connection that the
// usual upgrade (Noise, then yamux) runs on. The dialer asks the relay's hop protocol for the
// target; the listener answers the relay's stop protocol.
#include <functional>
#include <memory>

#include "mesh/host.hpp"
#include "mesh/relay_message.hpp"

namespace velto::p2p {

// A relay's yamux stream used as a plain byte stream (its FIN ends the circuit).
class CircuitStream : public ByteStream {
 public:
  // The circuit carries a whole connection, which may be quiet for long: not reset when idle.
  explicit CircuitStream(std::shared_ptr<MuxedStream> stream) : stream_(std::move(stream)) {
    stream_->KeepWhileIdle();
  }
  Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) override {
    return stream_->ReadSome(buffer);
  }
  Task<> Write(ByteView data) override { return stream_->Write(data); }
  void Abort() override { stream_->Reset(); }

 private:
  std::shared_ptr<MuxedStream> stream_;
};

// One uvarint-prefixed relay message; never reads past it, since what follows a STATUS OK is
// already the circuit. Throws P2PError when it is longer than 4096 bytes or the stream ends.
Task<Bytes> ReadRelayMessage(ByteStream& stream);

bool IsCircuitAddr(const Multiaddr& addr);
// <relay addr>/p2p/<relay>/p2p-circuit.
Multiaddr CircuitAddr(const Multiaddr& relayAddr, const PeerId& relay);

// A live direct connection to the relay, else a dial of `relayAddr` when it names a transport,
// else of the relay's direct addresses in the peer store. Never a relayed one: circuits do not
// nest, and relays refuse reservations over circuits.
Task<std::shared_ptr<Connection>> ConnectRelay(Host& host, const Multiaddr& relayAddr,
                                               const PeerId& relay);

// Dials `target` through the relay named in `circuit` (<relay addr>/p2p/<relay>/p2p-circuit, or
// just /p2p/<relay>/p2p-circuit for a relay already connected or in the peer store). Throws
// P2PError with the relay's status name when it refuses.
Task<std::shared_ptr<Connection>> DialCircuit(std::shared_ptr<Host> host, Multiaddr circuit,
                                              PeerId target);

// Serves one stop stream: reads the relay's CONNECT, answers it, and on OK upgrades the circuit
// as the listener and hands it to the host. `accepts` says whether circuits from this relay are
// welcome (we hold a reservation there).
using RelayFilter = std::function<bool(const PeerId& relay)>;
Task<> AcceptCircuit(std::shared_ptr<Host> host, std::shared_ptr<MuxedStream> stream,
                     const RelayFilter& accepts);

}  // namespace velto::p2p
