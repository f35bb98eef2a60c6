#include "mesh/ping_service.hpp"

#include <sodium.h>

namespace velto::p2p {

void RegisterPing(Host& host) {
  host.SetStreamHandler(kPingProtocol, [](std::shared_ptr<MuxedStream> stream) -> Task<> {
    std::uint8_t block[kPingBlock];
    while (true) {
      std::size_t got = 0;
      while (got < kPingBlock) {
        std::size_t n = co_await stream->ReadSome(std::span(block + got, kPingBlock - got));
        if (n == 0) {
          stream->CloseWrite();
          co_return;
        }
        got += n;
      }
      co_await stream->Write(block);
    }
  });
}

Task<std::chrono::microseconds> PingPeer(Host& host, const PeerId& peer) {
  const std::vector<std::string> protocols(1, kPingProtocol);
  auto stream = co_await host.NewStream(peer, protocols);
  std::uint8_t sent[kPingBlock], echoed[kPingBlock];
  randombytes_buf(sent, sizeof sent);
  auto start = std::chrono::steady_clock::now();
  co_await stream->Write(sent);
  co_await ReadExact(*stream, echoed);
  auto rtt = std::chrono::steady_clock::now() - start;
  stream->CloseWrite();
  if (sodium_memcmp(sent, echoed, kPingBlock) != 0) throw P2PError("ping: echo differs");
  co_return std::chrono::duration_cast<std::chrono::microseconds>(rtt);
}

}  // namespace velto::p2p
