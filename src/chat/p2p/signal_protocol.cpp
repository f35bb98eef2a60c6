/*
 * Carries one message per stream, with stream closing as both end marker and receipt: the sender
 * closes its write side, and the receiver closes in return once it has read everything.
 */
#include "chat/p2p/signal_protocol.hpp"

#include "chat/p2p/deadline.hpp"

namespace velto::p2p {

void ServeSignal(Host& host, SignalReceiver receiver) {
  host.SetStreamHandler(kSignalProtocol, [receiver](std::shared_ptr<MuxedStream> stream) -> Task<> {
    Bytes message;
    try {
      message = co_await ReadToEnd(*stream, kSignalMaxBytes);
    } catch (const std::exception&) {
      stream->Reset();
      co_return;
    }
    // Sent before receiver runs, so it confirms arrival, not handling.
    stream->CloseWrite();
    if (!message.empty()) receiver(std::move(message), stream->remotePeer());
  });
}

Task<> SendSignal(Host& host, const PeerId& peer, ByteView message) {
  const std::vector<std::string> protocols(1, kSignalProtocol);
  auto stream = co_await host.NewStream(peer, protocols);
  co_await stream->Write(message);
  stream->CloseWrite();
  // The receiver closes once it has the whole message; until then it has not arrived.
  MuxedStream* raw = stream.get();
  // Covers only the wait for the receipt, not opening or writing. Expiry resets the stream, which
  // makes the pending ReadSome throw.
  Deadline deadline(host.executor(), host.options().negotiateTimeout, [raw] { raw->Reset(); });
  try {
    std::uint8_t ignored[256];
    while (co_await stream->ReadSome(ignored) > 0) {
    }
  } catch (const P2PError&) {
    if (deadline.expired()) throw P2PError("signal: receiver did not confirm the message");
    throw P2PError("signal: receiver refused the message");
  }
}

}  // namespace velto::p2p
