/*
 * Checks the key, fingerprint and byte-sealing functions against known values, against libsodium
 * and against each other. Sealing takes the receiver's public and the sender's private key, and
 * opening takes the mirror of that, so the tests mostly start from two fresh pairs. Sealed bytes
 * are laid out as nonce, authenticator and ciphertext, and the failure cases cut or flip them at
 * offsets chosen from that layout.
 */
#include "crypto/e2ee/e2ee.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "key_pairs.hpp"

namespace velto::e2ee {
namespace {

using testing::BytesOf;
using testing::MakeTwoUsers;

TEST(Fingerprint, OfThirtyTwoZeroBytesIsTheStartOfTheirSha256) {
  // sha256 of 32 zero bytes: 66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925
  const Key zero{};
  EXPECT_EQ(Fingerprint(zero), "66687aadf862bd77");
}

TEST(Fingerprint, IsSixteenLowercaseHexDigitsAndTellsKeysApart) {
  auto [alice, bob] = MakeTwoUsers();
  const std::string fa = Fingerprint(alice.Public);
  ASSERT_EQ(fa.size(), 16u);
  EXPECT_EQ(fa.find_first_not_of("0123456789abcdef"), std::string::npos) << fa;
  EXPECT_NE(fa, Fingerprint(bob.Public));
}

TEST(GenerateKeyPair, GivesAMatchingPairEachTimeANewOne) {
  auto [alice, bob] = MakeTwoUsers();
  Key derived{};
  // Recomputing the public key from the private one with libsodium proves that the two halves
  // belong together.
  ASSERT_EQ(crypto_scalarmult_base(derived.data(), alice.Private.data()), 0);
  EXPECT_EQ(derived, alice.Public);
  EXPECT_NE(alice.Public, bob.Public);
  EXPECT_NE(alice.Private, bob.Private);
}

TEST(EncryptDecrypt, OpensAtThePeerWithTheMirroredKeys) {
  auto [alice, bob] = MakeTwoUsers();
  // An empty message must still get a nonce and an authenticator, and 70000 lies above 65535, so a
  // length kept in 16 bits would show.
  for (std::size_t n : {0u, 1u, 100u, 70000u}) {
    Bytes message(n);
    // 31 is odd, so the low byte runs through all 256 values before it repeats, and misplaced data
    // is noticed.
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 31);
    BytesResult sealed = Encrypt(message, bob.Public, alice.Private);
    ASSERT_EQ(sealed.error, "");
    EXPECT_EQ(sealed.bytes.size(), kNonceBytes + kMacBytes + n);
    BytesResult opened = Decrypt(sealed.bytes, alice.Public, bob.Private);
    ASSERT_EQ(opened.error, "") << n;
    EXPECT_EQ(opened.bytes, message);
  }
}

TEST(EncryptDecrypt, EachSealingDrawsAFreshNonce) {
  auto [alice, bob] = MakeTwoUsers();
  const Bytes message = BytesOf("same text");
  const Bytes first = Encrypt(message, bob.Public, alice.Private).bytes;
  const Bytes second = Encrypt(message, bob.Public, alice.Private).bytes;
  ASSERT_EQ(first.size(), second.size());
  // Only the nonce at the front is compared; it is what must differ when keys and text are the
  // same.
  EXPECT_FALSE(std::equal(first.begin(), first.begin() + kNonceBytes, second.begin()));
}

TEST(Decrypt, ReportsTheExactErrors) {
  auto [alice, bob] = MakeTwoUsers();
  const Bytes sealed = Encrypt(BytesOf("hello"), bob.Public, alice.Private).bytes;
  const auto stranger = GenerateKeyPair().pair;
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    const char* what;
    Bytes input;
    Key peerPublic;
    Key ownPrivate;
    const char* error;
  };
  const char* tooShort = "message too short";
  const char* failed = "decryption failed: invalid key or tampered data";
  // Below 24 bytes there is no whole nonce and the message is too short. From 24 on it is a failed
  // decryption, even at 39 bytes, where the 16-byte authenticator lacks its last byte. Offsets 0,
  // 30 and the last one fall in the nonce, the authenticator (24 to 39) and the ciphertext.
  const Case cases[] = {
      {"empty", {}, alice.Public, bob.Private, tooShort},
      {"23 bytes", Bytes(23, 7), alice.Public, bob.Private, tooShort},
      {"nonce only", Bytes(sealed.begin(), sealed.begin() + 24), alice.Public, bob.Private, failed},
      {"no full authenticator", Bytes(sealed.begin(), sealed.begin() + 39), alice.Public,
       bob.Private, failed},
      {"truncated ciphertext", Bytes(sealed.begin(), sealed.end() - 1), alice.Public, bob.Private,
       failed},
      {"nonce changed", flipped(0), alice.Public, bob.Private, failed},
      {"authenticator changed", flipped(30), alice.Public, bob.Private, failed},
      {"ciphertext changed", flipped(sealed.size() - 1), alice.Public, bob.Private, failed},
      {"wrong sender key", sealed, stranger.Public, bob.Private, failed},
      {"wrong own key", sealed, alice.Public, stranger.Private, failed},
      {"sender opening own text", sealed, bob.Public, bob.Private, failed},
  };
  for (const Case& c : cases) {
    BytesResult r = Decrypt(c.input, c.peerPublic, c.ownPrivate);
    EXPECT_EQ(r.error, c.error) << c.what;
    // A failure must not hand out partly decrypted bytes along with the error.
    EXPECT_TRUE(r.bytes.empty()) << c.what;
  }
}

TEST(Encrypt, RefusesALowOrderPeerKey) {
  const KeyPair own = GenerateKeyPair().pair;
  const Key zero{};
  BytesResult r = Encrypt(BytesOf("x"), zero, own.Private);
  // The wording is left open here; what counts is that an error comes back and no sealed bytes do.
  EXPECT_NE(r.error, "");
  EXPECT_TRUE(r.bytes.empty());
}

}  // namespace
}  // namespace velto::e2ee
