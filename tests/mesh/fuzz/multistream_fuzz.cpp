// multistream-select messages from a peer.
#include <cstdlib>

#include "mesh/multistream_message.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  while (!in.empty()) {
    auto d = DecodeMultistreamMessage(in);
    if (d.status != MultistreamStatus::kOk) break;
    // Zero bytes used would leave the input unshortened and loop forever; more than remains would
    // put the subspan below out of range.
    if (d.used == 0 || d.used > in.size() || d.text.size() > kMultistreamMaxMessage) std::abort();
    in = in.subspan(d.used);
  }
  return 0;
}
