/*
 * Names a rendezvous point by hashing its text, so the key depends on the bytes of the text alone;
 * the CID form is built on the same key.
 */
#include "mesh/rendezvous.hpp"

#include <sodium.h>

#include "mesh/multibase.hpp"

namespace velto::p2p {
namespace {
constexpr std::uint8_t kSha256Code = 0x12;
constexpr std::uint8_t kCidV1 = 0x01;
constexpr std::uint8_t kRawCodec = 0x55;
}  // namespace

Bytes RendezvousKey(std::string_view name) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  Bytes out;
  out.reserve(2 + sizeof digest);
  out.push_back(kSha256Code);
  out.push_back(crypto_hash_sha256_BYTES);
  out.insert(out.end(), digest, digest + sizeof digest);
  return out;
}

std::string RendezvousCid(std::string_view name) {
  Bytes cid = RendezvousKey(name);
  // Putting version and codec before the 34-byte multihash gives a 36-byte CID; the 'b' added next
  // marks lowercase base32.
  cid.insert(cid.begin(), {kCidV1, kRawCodec});
  std::string text(1, 'b');
  text += Base32LowerEncode(cid);
  return text;
}

}  // namespace velto::p2p
