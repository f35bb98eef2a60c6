// Kademlia frames from a peer. Whatever decodes must encode back to a message that decodes the
// same.
#include <cstdlib>

#include "chat/p2p/kad_message.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  auto frame = DecodeKadFrame(in);
  if (frame.status == KadFrameStatus::kOk) {
    if (frame.used == 0 || frame.used > size) std::abort();
    auto again = DecodeKadFrame(FrameKadMessage(*frame.message));
    if (again.status != KadFrameStatus::kOk || *again.message != *frame.message) std::abort();
  }
  if (auto m = KadMessage::Decode(in)) {
    auto again = KadMessage::Decode(m->Encode());
    if (!again || *again != *m) std::abort();
  }
  return 0;
}
