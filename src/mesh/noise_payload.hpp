#pragma once
// The libp2p payload carried in Noise handshake messages 2 and 3: the sender's identity key and
// its signature over "noise-libp2p-static-key:" ‖ the sender's X25519 static key.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "mesh/identity_key.hpp"

namespace velto::p2p {

struct NoiseHandshakePayload {
  Bytes identityKey;  // PublicKey protobuf
  Bytes identitySig;
  std::vector<std::string> streamMuxers;  // NoiseExtensions.stream_muxers

  Bytes Encode() const;
  static std::optional<NoiseHandshakePayload> Decode(ByteView encoded);
};

Bytes MakeHandshakePayload(const Ed25519Identity& identity,
                           const std::array<std::uint8_t, 32>& noiseStatic);

// The sender's peer ID when the payload's key signed `noiseStatic`; nullopt otherwise.
std::optional<PeerId> VerifyHandshakePayload(ByteView payload,
                                             const std::array<std::uint8_t, 32>& noiseStatic);

}  // namespace velto::p2p
