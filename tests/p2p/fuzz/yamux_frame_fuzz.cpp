// yamux frame headers from a peer.
#include <cstdlib>

#include "chat/p2p/yamux_frame.hpp"

using namespace velto::p2p;

// Aborts unless a decoded header encodes back to the very bytes it came from; input after the
// header is not compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto h = YamuxHeader::Decode(in)) {
    auto again = h->Encode();
    if (!std::equal(again.begin(), again.end(), in.begin())) std::abort();
  }
  return 0;
}
