// Circuit relay messages from a relay or a peer.
#include <cstdlib>

#include "mesh/relay_message.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto hop = HopMessage::Decode(in)) {
    // This compares messages, not input bytes: a decoded message must survive encoding and
    // decoding unchanged. A second decode that fails also compares unequal and aborts.
    if (HopMessage::Decode(hop->Encode()) != hop) std::abort();
    (void)RelayStatusName(hop->status.value_or(RelayStatus::kUnused));
  }
  if (auto stop = StopMessage::Decode(in)) {
    if (StopMessage::Decode(stop->Encode()) != stop) std::abort();
  }
  return 0;
}
