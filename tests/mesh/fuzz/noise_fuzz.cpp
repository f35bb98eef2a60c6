// Noise handshake messages and payloads from a peer: the responder takes a message 1 and
// answers, an initiator reads the input as message 2; payloads are decoded and checked.
#include <cstdlib>

#include "mesh/noise_handshake.hpp"
#include "mesh/noise_payload.hpp"

using namespace velto::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  static const auto kStatic = X25519KeyPair::FromSecret({1, 2, 3});
  static const auto kEphemeral = X25519KeyPair::FromSecret({4, 5, 6});
  try {
    NoiseHandshake responder(NoiseHandshake::Role::kResponder, kStatic, kEphemeral);
    responder.ReadMessage(in);
    (void)responder.WriteMessage({});
  } catch (const P2PError&) {
  }
  try {
    NoiseHandshake initiator(NoiseHandshake::Role::kInitiator, kStatic, kEphemeral);
    (void)initiator.WriteMessage({});
    (void)initiator.ReadMessage(in);
  } catch (const P2PError&) {
  }
  if (auto p = NoiseHandshakePayload::Decode(in)) (void)NoiseHandshakePayload::Decode(p->Encode());
  (void)VerifyHandshakePayload(in, kStatic.publicKey);
  return 0;
}
