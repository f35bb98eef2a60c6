// Peer IDs and public keys as peers send them.
#include <cstdlib>

#include "mesh/identity_key.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  if (auto id = PeerId::FromMultihash(in)) {
    if (PeerId::Parse(id->ToString()) != id || PeerId::Parse(id->ToCid()) != id) std::abort();
    (void)id->InlinePublicKey();
  }
  (void)PeerId::Parse(AsString(in));
  if (auto key = PublicKey::Decode(in)) {
    // Some key, some signature: verification must fail cleanly, whatever the key type.
    (void)VerifySignature(*key, in, in.subspan(0, std::min<std::size_t>(size, 64)));
  }
  return 0;
}
