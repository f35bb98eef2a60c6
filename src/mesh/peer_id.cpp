#include "mesh/peer_id.hpp"

#include <sodium.h>

#include "mesh/multibase.hpp"
#include "mesh/protobuf.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {
constexpr std::uint8_t kIdentityHash = 0x00;
constexpr std::uint8_t kSha256Hash = 0x12;
constexpr std::size_t kMaxInlineKey = 42;
constexpr std::uint8_t kCidV1 = 0x01;
constexpr std::uint8_t kLibp2pKeyCodec = 0x72;
}  // namespace

Bytes PublicKey::Encode() const {
  ProtoWriter w;
  w.Varint(1, static_cast<std::uint64_t>(type));
  w.Length(2, data);
  return w.Take();
}

std::optional<PublicKey> PublicKey::Decode(ByteView encoded) {
  ProtoReader r(encoded);
  ProtoField f;
  std::optional<std::uint64_t> type;
  std::optional<Bytes> data;
  while (r.Next(f)) {
    if (f.number == 1 && f.type == WireType::kVarint) type = f.varint;
    if (f.number == 2 && f.type == WireType::kLength) data = Bytes(f.bytes.begin(), f.bytes.end());
  }
  if (!r.ok() || !type || !data || *type > 3) return std::nullopt;
  PublicKey key;
  key.type = static_cast<KeyType>(*type);
  key.data = std::move(*data);
  if (key.type == KeyType::kEd25519 && key.data.size() != 32) return std::nullopt;
  return key;
}

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  Bytes encoded = key.Encode();
  Bytes mh;
  if (encoded.size() <= kMaxInlineKey) {
    mh.push_back(kIdentityHash);
    AppendUvarint(mh, encoded.size());
    Append(mh, encoded);
  } else {
    mh = {kSha256Hash, 32};
    std::uint8_t digest[32];
    crypto_hash_sha256(digest, encoded.data(), encoded.size());
    mh.insert(mh.end(), digest, digest + 32);
  }
  return PeerId(std::move(mh));
}

std::optional<PeerId> PeerId::FromMultihash(ByteView multihash) {
  ByteView in = multihash;
  std::uint64_t code, len;
  if (!ReadUvarint(in, code) || !ReadUvarint(in, len) || len != in.size()) return std::nullopt;
  if (code == kIdentityHash) {
    if (len > kMaxInlineKey || !PublicKey::Decode(in)) return std::nullopt;
  } else if (code != kSha256Hash || len != 32) {
    return std::nullopt;
  }
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

std::optional<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == 'b') {
    auto cid = Base32LowerDecode(text.substr(1));
    if (!cid || cid->size() < 2 || (*cid)[0] != kCidV1 || (*cid)[1] != kLibp2pKeyCodec)
      return std::nullopt;
    return FromMultihash(ByteView(*cid).subspan(2));
  }
  auto mh = Base58btcDecode(text);
  if (!mh) return std::nullopt;
  return FromMultihash(*mh);
}

std::string PeerId::ToString() const {
  return Base58btcEncode(multihash_);
}

std::string PeerId::ToCid() const {
  Bytes cid{kCidV1, kLibp2pKeyCodec};
  Append(cid, multihash_);
  return "b" + Base32LowerEncode(cid);
}

std::optional<PublicKey> PeerId::InlinePublicKey() const {
  if (multihash_.size() < 2 || multihash_[0] != kIdentityHash) return std::nullopt;
  ByteView in = multihash_;
  std::uint64_t code, len;
  if (!ReadUvarint(in, code) || !ReadUvarint(in, len)) return std::nullopt;
  return PublicKey::Decode(in);
}

}  // namespace velto::p2p
