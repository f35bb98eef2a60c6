#pragma once
// Public identity keys and the peer IDs derived from them: the PublicKey protobuf, the
// multihash (identity for keys of at most 42 bytes, SHA-256 otherwise) and its text forms.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/bytes.hpp"

namespace velto::p2p {

enum class KeyType : std::uint8_t { kRsa = 0, kEd25519 = 1, kSecp256k1 = 2, kEcdsa = 3 };

struct PublicKey {
  KeyType type = KeyType::kEd25519;
  Bytes data;

  // Deterministic encoding: Type = 1 (always written), Data = 2.
  Bytes Encode() const;
  static std::optional<PublicKey> Decode(ByteView encoded);
};

class PeerId {
 public:
  PeerId() = default;
  static PeerId FromPublicKey(const PublicKey& key);
  // Accepts an identity multihash of at most 42 bytes or a SHA-256 multihash.
  static std::optional<PeerId> FromMultihash(ByteView multihash);
  // base58btc multihash ("12D3KooW…", "Qm…") or a CIDv1 with codec libp2p-key in base32 ("b…").
  static std::optional<PeerId> Parse(std::string_view text);

  const Bytes& bytes() const { return multihash_; }
  std::string ToString() const;
  std::string ToCid() const;
  // The key inside an identity multihash; nullopt for hashed (RSA) IDs.
  std::optional<PublicKey> InlinePublicKey() const;
  bool empty() const { return multihash_.empty(); }

  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes multihash) : multihash_(std::move(multihash)) {}
  Bytes multihash_;
};

}  // namespace velto::p2p
