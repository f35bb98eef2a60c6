#pragma once
// "/velto/signal/1.0.0": one envelope's JSON per stream, no framing; the sender closes after
// writing. The receiver reads until that close, so an envelope split over several frames (a
// sealed call offer easily is) arrives whole.
#include <functional>

#include "chat/p2p/host.hpp"

namespace velto::p2p {

inline constexpr char kSignalProtocol[] = "/velto/signal/1.0.0";
inline constexpr std::size_t kSignalMaxBytes = 1024 * 1024;

// Receives what one stream carried and who sent it, on the host's executor.
using SignalReceiver = std::function<void(Bytes message, const PeerId& from)>;

// Streams that are empty, fail, or exceed 1 MiB are dropped; every stream is closed.
void ServeSignal(Host& host, SignalReceiver receiver);
// Returns once the receiver has read the whole message and closed its end; throws P2PError when
// the stream cannot be opened, the receiver refuses the message (resets), or does not close
// within the host's negotiation time-out.
Task<> SendSignal(Host& host, const PeerId& peer, ByteView message);

}  // namespace velto::p2p
