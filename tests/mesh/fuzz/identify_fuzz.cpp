// identify messages from a peer.
#include <cstdlib>

#include "mesh/identify_message.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto m = IdentifyMessage::Decode(ByteView(data, size))) {
    (void)m->ParsedListenAddrs();
    // Only the protocol lists are compared, but a message that encodes to something Decode rejects
    // aborts the run as well.
    auto again = IdentifyMessage::Decode(m->Encode());
    if (!again || again->protocols != m->protocols) std::abort();
  }
  return 0;
}
