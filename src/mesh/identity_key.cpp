/*
 * Makes and uses the node's Ed25519 key through libsodium, and checks signatures of four key
 * types: Ed25519 with libsodium, the rest with OpenSSL. VerifySignature is the way in for a peer's
 * key: it reads the key bytes as the type they claim to be, then checks the signature over the
 * message. A key or signature that does not fit gives false, so a peer's bad input ends as a
 * failed check.
 */
#include "mesh/identity_key.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "crypto/e2ee/sodium_ready.hpp"

namespace velto::p2p {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// RSA keys below 2048 bits are refused, as the reference implementations do; above 8192 they
// would only make a peer cost us time.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

Pkey DecodeSubjectPublicKeyInfo(ByteView der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // d2i_PUBKEY moves p past what it parsed, so a p short of the end means trailing bytes, and such
  // a key is refused.
  if (key && p != der.data() + der.size()) key.reset();
  return key;
}

Pkey DecodeSecp256k1Point(ByteView point) {
  // A compressed point is one prefix byte and a 32-byte x coordinate, 33 in all.
  if (point.size() != 33) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  // The parameter builder wants a writable char pointer, hence the array; the length 0 given below
  // makes it measure the string.
  char group[] = "secp256k1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return Pkey(raw);
}

bool VerifySha256(EVP_PKEY* key, ByteView message, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // 1 alone means a match: a wrong signature gives 0, and other errors may be negative.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

Ed25519Identity Ed25519Identity::Generate() {
  if (!e2ee::SodiumReady()) throw P2PError(e2ee::kSodiumInitError);
  Ed25519Identity id;
  crypto_sign_keypair(id.public_.data(), id.secret_.data());
  return id;
}

std::optional<Ed25519Identity> Ed25519Identity::FromSeed(ByteView seed) {
  if (seed.size() != crypto_sign_SEEDBYTES || !e2ee::SodiumReady()) return std::nullopt;
  Ed25519Identity id;
  crypto_sign_seed_keypair(id.public_.data(), id.secret_.data(), seed.data());
  return id;
}

Ed25519Identity::~Ed25519Identity() {
  // A plain memset at the end of an object's life may be optimised away; this call is not.
  sodium_memzero(secret_.data(), secret_.size());
}

PublicKey Ed25519Identity::Public() const {
  return PublicKey{KeyType::kEd25519, Bytes(public_.begin(), public_.end())};
}

Bytes Ed25519Identity::Sign(ByteView message) const {
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Bytes Ed25519Identity::Seed() const {
  // libsodium lays out the 64-byte secret key as seed, then public key, so the first 32 bytes are
  // what FromSeed takes.
  return Bytes(secret_.begin(), secret_.begin() + 32);
}

bool VerifySignature(const PublicKey& key, ByteView message, ByteView signature) {
  switch (key.type) {
    case KeyType::kEd25519:
      // The libsodium call takes key and signature as bare pointers, so their lengths must be
      // checked before it reads them.
      if (!e2ee::SodiumReady() || key.data.size() != crypto_sign_PUBLICKEYBYTES ||
          signature.size() != crypto_sign_BYTES)
        return false;
      return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                         key.data.data()) == 0;
    case KeyType::kRsa: {
      Pkey pkey = DecodeSubjectPublicKeyInfo(key.data);
      // The DER names its own algorithm, which must agree with the key type claimed.
      if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) return false;
      int bits = EVP_PKEY_get_bits(pkey.get());
      if (bits < kMinRsaBits || bits > kMaxRsaBits) return false;
      return VerifySha256(pkey.get(), message, signature);
    }
    case KeyType::kSecp256k1: {
      Pkey pkey = DecodeSecp256k1Point(key.data);
      return pkey && VerifySha256(pkey.get(), message, signature);
    }
    case KeyType::kEcdsa: {
      Pkey pkey = DecodeSubjectPublicKeyInfo(key.data);
      if (!pkey || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC) return false;
      return VerifySha256(pkey.get(), message, signature);
    }
  }
  return false;
}

}  // namespace velto::p2p
