// The Noise XX state machine against itself, its key derivation against RFC 5869, and the
// libp2p payload's signature check.
#include <gtest/gtest.h>

#include "mesh/noise_handshake.hpp"
#include "mesh/noise_payload.hpp"

namespace velto::p2p {
namespace {

struct Pair {
  NoiseHandshake initiator{NoiseHandshake::Role::kInitiator, X25519KeyPair::Generate()};
  NoiseHandshake responder{NoiseHandshake::Role::kResponder, X25519KeyPair::Generate()};
};

TEST(NoiseHkdfTest, MatchesRfc5869WithoutSalt) {
  // RFC 5869 test case 3: no salt (HashLen zeros), IKM = 22 × 0x0b, no info.
  std::array<std::uint8_t, 32> zeros{};
  Bytes ikm(22, 0x0b);
  auto [a, b] = NoiseHkdf(zeros, ikm);
  Bytes okm(a.begin(), a.end());
  okm.insert(okm.end(), b.begin(), b.begin() + 10);
  EXPECT_EQ(ToHex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(NoiseHandshakeTest, BothSidesAgreeOnKeysAndStatics) {
  Pair p;
  Bytes m1 = p.initiator.WriteMessage({});
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_TRUE(p.responder.ReadMessage(m1).empty());
  Bytes m2 = p.responder.WriteMessage(AsBytes("from responder"));
  EXPECT_EQ(AsString(p.initiator.ReadMessage(m2)), "from responder");
  Bytes m3 = p.initiator.WriteMessage(AsBytes("from initiator"));
  EXPECT_EQ(AsString(p.responder.ReadMessage(m3)), "from initiator");
  ASSERT_TRUE(p.initiator.Finished() && p.responder.Finished());

  auto [iSend, iRecv] = p.initiator.Split();
  auto [rFromI, rToI] = p.responder.Split();
  auto c = iSend.Encrypt({}, AsBytes("hello"));
  EXPECT_EQ(AsString(*rFromI.Decrypt({}, c)), "hello");
  auto d = rToI.Encrypt({}, AsBytes("back"));
  EXPECT_EQ(AsString(*iRecv.Decrypt({}, d)), "back");
  // A replayed message fails: the receiver's nonce has moved on.
  EXPECT_FALSE(rFromI.Decrypt({}, c));
}

TEST(NoiseHandshakeTest, TamperedOrMisorderedMessagesFail) {
  {
    Pair p;
    p.responder.ReadMessage(p.initiator.WriteMessage({}));
    Bytes m2 = p.responder.WriteMessage({});
    m2[40] ^= 1;  // inside the encrypted static key
    EXPECT_THROW(p.initiator.ReadMessage(m2), P2PError);
  }
  {
    Pair p;
    EXPECT_THROW(p.initiator.ReadMessage(Bytes(32)), P2PError);  // initiator writes first
    EXPECT_THROW(p.responder.WriteMessage({}), P2PError);
    EXPECT_THROW(p.responder.ReadMessage(Bytes(31)), P2PError);  // too short for e
  }
  {
    Pair p;  // an all-zero (low-order) ephemeral key
    p.responder.ReadMessage(Bytes(32, 0));
    EXPECT_THROW(p.responder.WriteMessage({}), P2PError);
  }
}

TEST(NoisePayloadTest, SignatureMustCoverThisStaticKey) {
  auto identity = Ed25519Identity::Generate();
  auto staticKey = X25519KeyPair::Generate();
  Bytes payload = MakeHandshakePayload(identity, staticKey.publicKey);
  auto id = VerifyHandshakePayload(payload, staticKey.publicKey);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, identity.Id());
  // The same payload presented with another Noise key is someone replaying it.
  EXPECT_FALSE(VerifyHandshakePayload(payload, X25519KeyPair::Generate().publicKey));
  auto decoded = NoiseHandshakePayload::Decode(payload);
  decoded->identitySig[0] ^= 1;
  EXPECT_FALSE(VerifyHandshakePayload(decoded->Encode(), staticKey.publicKey));
  EXPECT_FALSE(VerifyHandshakePayload(FromHex("0a02ffff"), staticKey.publicKey));
}

TEST(NoisePayloadTest, ExtensionsCarryStreamMuxers) {
  NoiseHandshakePayload p;
  p.identityKey = {1, 2};
  p.identitySig = {3};
  p.streamMuxers = {"/yamux/1.0.0"};
  auto back = NoiseHandshakePayload::Decode(p.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->streamMuxers, p.streamMuxers);
}

}  // namespace
}  // namespace velto::p2p
