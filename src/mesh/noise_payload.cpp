/*
 * Builds and checks the payload that ties a Noise static key to a libp2p identity. The sending
 * side signs its static key and encodes the result; the receiving side decodes, rebuilds the same
 * signed bytes from the static key it is given, and derives the peer ID from the verified key.
 */
#include "mesh/noise_payload.hpp"

#include "mesh/protobuf.hpp"

namespace velto::p2p {
namespace {
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

// Signing and verifying both call this, so their bytes agree: 24 prefix characters without a
// terminator, then the 32 key bytes, 56 in all.
Bytes SignedMessage(const std::array<std::uint8_t, 32>& noiseStatic) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  Append(msg, noiseStatic);
  return msg;
}
}  // namespace

Bytes NoiseHandshakePayload::Encode() const {
  ProtoWriter w;
  w.Length(1, identityKey);
  w.Length(2, identitySig);
  if (!streamMuxers.empty()) {
    ProtoWriter ext;
    for (const auto& m : streamMuxers) ext.String(2, m);
    w.Length(4, ext.bytes());
  }
  return w.Take();
}

std::optional<NoiseHandshakePayload> NoiseHandshakePayload::Decode(ByteView encoded) {
  NoiseHandshakePayload p;
  ProtoReader r(encoded);
  ProtoField f;
  while (r.Next(f)) {
    // Unknown fields are skipped. A repeated field 1 or 2 replaces the earlier value, while muxers
    // from repeated field 4 accumulate.
    if (f.type != WireType::kLength) continue;
    if (f.number == 1) p.identityKey.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 2) p.identitySig.assign(f.bytes.begin(), f.bytes.end());
    if (f.number == 4) {
      ProtoReader ext(f.bytes);
      ProtoField e;
      while (ext.Next(e))
        if (e.number == 2 && e.type == WireType::kLength)
          p.streamMuxers.push_back(AsString(e.bytes));
      if (!ext.ok()) return std::nullopt;
    }
  }
  // The loop also ends on malformed input, so partly filled results are dropped here.
  if (!r.ok()) return std::nullopt;
  return p;
}

Bytes MakeHandshakePayload(const Ed25519Identity& identity,
                           const std::array<std::uint8_t, 32>& noiseStatic) {
  NoiseHandshakePayload p;
  p.identityKey = identity.Public().Encode();
  p.identitySig = identity.Sign(SignedMessage(noiseStatic));
  return p.Encode();
}

std::optional<PeerId> VerifyHandshakePayload(ByteView payload,
                                             const std::array<std::uint8_t, 32>& noiseStatic) {
  auto p = NoiseHandshakePayload::Decode(payload);
  if (!p) return std::nullopt;
  auto key = PublicKey::Decode(p->identityKey);
  if (!key || !VerifySignature(*key, SignedMessage(noiseStatic), p->identitySig))
    return std::nullopt;
  // The ID comes from the payload's own key; comparing it with an expected peer is left to the
  // caller.
  return PeerId::FromPublicKey(*key);
}

}  // namespace velto::p2p
