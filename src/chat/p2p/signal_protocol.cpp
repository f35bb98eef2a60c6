#include "chat/p2p/signal_protocol.hpp"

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
    stream->CloseWrite();
    if (!message.empty()) receiver(std::move(message), stream->remotePeer());
  });
}

Task<> SendSignal(Host& host, const PeerId& peer, ByteView message) {
  const std::vector<std::string> protocols(1, kSignalProtocol);
  auto stream = co_await host.NewStream(peer, protocols);
  co_await stream->Write(message);
  stream->CloseWrite();
}

}  // namespace velto::p2p
