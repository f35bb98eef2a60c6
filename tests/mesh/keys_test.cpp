// Signatures of every identity key type a peer may have, made with OpenSSL the way the other
// implementations make them, checked by our verifier.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "mesh/identity_key.hpp"

namespace velto::p2p {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns an empty pointer when OpenSSL cannot make the key. rsaBits matters for RSA alone, and
// kEcdsa means the P-256 curve here.
Pkey Generate(KeyType type, int rsaBits = 2048) {
  EVP_PKEY* k = nullptr;
  if (type == KeyType::kRsa)
    k = EVP_RSA_gen(rsaBits);
  else
    k = EVP_EC_gen(type == KeyType::kSecp256k1 ? "secp256k1" : "P-256");
  return Pkey(k, EVP_PKEY_free);
}

Bytes PublicData(EVP_PKEY* k, KeyType type) {
  if (type == KeyType::kSecp256k1) {
    // Compressed point, as secp256k1 keys travel: parity of y, then x.
    Bytes full(65);
    std::size_t len = 0;
    // OpenSSL writes the uncompressed point: 0x04, 32 bytes of x, then 32 of y. So full[64] is the
    // last byte of y, whose low bit is its parity, and bytes 1 to 32 are x, giving 33 bytes in
    // all.
    EVP_PKEY_get_octet_string_param(k, "pub", full.data(), full.size(), &len);
    Bytes point{static_cast<std::uint8_t>(full[64] & 1 ? 0x03 : 0x02)};
    point.insert(point.end(), full.begin() + 1, full.begin() + 33);
    return point;
  }
  unsigned char* der = nullptr;
  // RSA and ECDSA keys travel as DER SubjectPublicKeyInfo. Given a null pointer, i2d_PUBKEY
  // allocates the buffer itself, so it is copied and then released with OPENSSL_free.
  int len = i2d_PUBKEY(k, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes SignSha256(EVP_PKEY* k, ByteView msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k);
  std::size_t len = 0;
  // Without a buffer this call only reports the largest size a signature can have.
  EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size());
  Bytes sig(len);
  EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size());
  // A DER-encoded ECDSA signature is often shorter than that maximum, and unused bytes left at the
  // end would be taken as part of it.
  sig.resize(len);
  return sig;
}

class ForeignKeys : public ::testing::TestWithParam<KeyType> {};

TEST_P(ForeignKeys, VerifiesGoodSignaturesOnly) {
  KeyType type = GetParam();
  Pkey k = Generate(type);
  ASSERT_TRUE(k);
  PublicKey pub{type, PublicData(k.get(), type)};
  Bytes msg(AsBytes("noise-libp2p-static-key:0123456789abcdef0123456789abcdef").begin(),
            AsBytes("noise-libp2p-static-key:0123456789abcdef0123456789abcdef").end());
  Bytes sig = SignSha256(k.get(), msg);
  EXPECT_TRUE(VerifySignature(pub, msg, sig));
  Bytes other = msg;
  other.back() ^= 1;
  EXPECT_FALSE(VerifySignature(pub, other, sig));
  sig[sig.size() / 2] ^= 1;
  EXPECT_FALSE(VerifySignature(pub, msg, sig));
  // The same bytes claimed as another key type are no key at all.
  PublicKey wrongType{type == KeyType::kRsa ? KeyType::kEcdsa : KeyType::kRsa, pub.data};
  // Signed afresh because sig was altered above, so the key type is the only thing wrong here.
  EXPECT_FALSE(VerifySignature(wrongType, msg, SignSha256(k.get(), msg)));
}

INSTANTIATE_TEST_SUITE_P(Types, ForeignKeys,
                         ::testing::Values(KeyType::kRsa, KeyType::kSecp256k1, KeyType::kEcdsa));

TEST(IdentityKeys, Ed25519SignsAndRefusesWeakOrGarbledKeys) {
  auto id = Ed25519Identity::Generate();
  Bytes sig = id.Sign(AsBytes("m"));
  EXPECT_TRUE(VerifySignature(id.Public(), AsBytes("m"), sig));
  EXPECT_FALSE(VerifySignature(id.Public(), AsBytes("n"), sig));
  // The seed alone restores the identity, and it must be 32 bytes long, so 31 are refused below.
  auto again = Ed25519Identity::FromSeed(id.Seed());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Id(), id.Id());
  EXPECT_FALSE(Ed25519Identity::FromSeed(Bytes(31)));

  Pkey weak = Generate(KeyType::kRsa, 1024);
  Bytes msg(AsBytes("x").begin(), AsBytes("x").end());
  // The signature itself is correct; the key is refused for its 1024 bits.
  EXPECT_FALSE(VerifySignature({KeyType::kRsa, PublicData(weak.get(), KeyType::kRsa)}, msg,
                               SignSha256(weak.get(), msg)));
  EXPECT_FALSE(VerifySignature({KeyType::kSecp256k1, Bytes(33, 0x02)}, msg, Bytes(70)));
  // 0x30 opens a DER sequence and the next 0x30 claims 48 bytes, but only 8 follow.
  EXPECT_FALSE(VerifySignature({KeyType::kEcdsa, Bytes(10, 0x30)}, msg, Bytes(70)));
}

}  // namespace
}  // namespace velto::p2p
