/*
 * Checks that a SharedBox, built once from a peer's public and one's own private key, seals and
 * opens the same format as the free functions that take both keys on each call. Messages cross
 * between the two kinds in both directions, and the errors carry the same wording. Make can fail,
 * so its result is tested before use.
 */
#include "crypto/e2ee/shared_box.hpp"

#include <gtest/gtest.h>

#include "crypto/e2ee/sealed_text.hpp"
#include "key_pairs.hpp"

namespace velto::e2ee {
namespace {

using testing::BytesOf;
using testing::MakeTwoUsers;

TEST(SharedBox, SpeaksTheSameWireFormAsTheFreeFunctions) {
  auto [alice, bob] = MakeTwoUsers();
  auto aliceToBob = SharedBox::Make(bob.Public, alice.Private);
  auto bobFromAlice = SharedBox::Make(alice.Public, bob.Private);
  ASSERT_TRUE(aliceToBob && bobFromAlice);

  const TextResult sealed = aliceToBob->SealText("via shared key");
  ASSERT_EQ(sealed.error, "");
  // 85 characters of prefix, nonce and authenticator, plus two for each of the 14 bytes of text.
  EXPECT_EQ(sealed.text.size(), 85u + 2 * 14);
  EXPECT_EQ(OpenSealedText(sealed.text, alice.Public, bob.Private), "via shared key");

  const TextResult plain = SealText("via free functions", bob.Public, alice.Private);
  EXPECT_EQ(bobFromAlice->OpenSealedText(plain.text), "via free functions");
  EXPECT_EQ(bobFromAlice->OpenSealedText("E2EE"), "E2EE");

  const BytesResult bytes = aliceToBob->Encrypt(BytesOf("raw"));
  EXPECT_EQ(Decrypt(bytes.bytes, alice.Public, bob.Private).bytes, BytesOf("raw"));
}

TEST(SharedBox, ReportsTheSameErrors) {
  auto [alice, bob] = MakeTwoUsers();
  auto box = SharedBox::Make(alice.Public, bob.Private);
  ASSERT_TRUE(box);
  // 23 bytes are one short of a nonce. 40 are a nonce and an authenticator without ciphertext, so
  // the length passes and the authenticator check fails.
  EXPECT_EQ(box->Decrypt(Bytes(23)).error, "message too short");
  EXPECT_EQ(box->Decrypt(Bytes(40)).error, "decryption failed: invalid key or tampered data");
  Bytes sealed = SharedBox::Make(bob.Public, alice.Private)->Encrypt(BytesOf("x")).bytes;
  // The last byte is ciphertext, so this shows that the authenticator covers it.
  sealed.back() ^= 0x80;
  EXPECT_EQ(box->Decrypt(sealed).error, "decryption failed: invalid key or tampered data");
  EXPECT_EQ(box->OpenSealedText("E2EE:00"), "");
}

TEST(SharedBox, CannotBeMadeWithALowOrderPeerKey) {
  const KeyPair own = GenerateKeyPair().pair;
  EXPECT_FALSE(SharedBox::Make(Key{}, own.Private));
}

}  // namespace
}  // namespace velto::e2ee
