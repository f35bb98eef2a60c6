#pragma once
// Our own Ed25519 identity key, and verification of signatures made by any identity key type
// a peer may have (Ed25519, RSA, secp256k1, ECDSA), so that public peers are accepted too.
#include <array>
#include <optional>

#include "mesh/peer_id.hpp"

namespace velto::p2p {

class Ed25519Identity {
 public:
  // A fresh random key; throws P2PError when libsodium cannot start.
  static Ed25519Identity Generate();
  // From the 32-byte seed (the secret half as the identity store keeps it).
  static std::optional<Ed25519Identity> FromSeed(ByteView seed);

  Ed25519Identity(const Ed25519Identity&) = default;
  Ed25519Identity& operator=(const Ed25519Identity&) = default;
  ~Ed25519Identity();

  PublicKey Public() const;
  PeerId Id() const { return PeerId::FromPublicKey(Public()); }
  Bytes Sign(ByteView message) const;
  // The seed, for the identity store only.
  Bytes Seed() const;

 private:
  Ed25519Identity() = default;
  std::array<std::uint8_t, 64> secret_{};
  std::array<std::uint8_t, 32> public_{};
};

// Ed25519: 64-byte signature over the message. RSA: PKCS#1 v1.5 with SHA-256, key as DER
// SubjectPublicKeyInfo. secp256k1: DER ECDSA over SHA-256, key as a compressed point. ECDSA:
// DER ECDSA over SHA-256, key as DER SubjectPublicKeyInfo.
bool VerifySignature(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace velto::p2p
