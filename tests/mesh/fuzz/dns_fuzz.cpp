// mDNS packets from the local network.
#include <cstdlib>

#include "mesh/dns_message.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto m = DnsMessage::Decode(ByteView(data, size))) {
    try {
      (void)DnsMessage::Decode(m->Encode());
    } catch (const P2PError&) {
      // Decoded names may hold what encoding refuses (a dot inside a label).
    }
  }
  return 0;
}
