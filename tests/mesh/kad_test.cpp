// The DHT's pure parts: rendezvous keys, Kademlia messages and frames, k-buckets and the
// provider records.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>

#include "mesh/kad_message.hpp"
#include "mesh/kad_provider_store.hpp"
#include "mesh/kad_routing_table.hpp"
#include "mesh/rendezvous.hpp"
#include "mesh/varint.hpp"

namespace velto::p2p {
namespace {

// The 32 random bytes stand as a public key without a private half. That is enough here, as these
// tests need distinct ids and sign nothing.
PeerId RandomPeer() {
  PublicKey key{KeyType::kEd25519, Bytes(32)};
  randombytes_buf(key.data.data(), key.data.size());
  return PeerId::FromPublicKey(key);
}

TEST(KadRendezvous, KeyAndCidMatchWhatJsDerives) {
  // The key is a multihash: 0x12 names SHA-256, 0x20 gives the length of 32 bytes, and the digest
  // of the name follows. The CID below wraps the same digest as CIDv1 text, where the leading b
  // marks base32.
  EXPECT_EQ(ToHex(RendezvousKey("velto-user:alice")),
            "122015fba7e05c02d2b7810835f57e2fe8d452719a5a55d332498c687f4cf1b32a55");
  EXPECT_EQ(RendezvousCid("velto-user:alice"),
            "bafkreiav7ot6axac2k3yccbv6v7c72gukjyzuwsv2mzetddip5gpdmzkku");
  // The point in the key space is the hash of the multihash, not of the name.
  EXPECT_EQ(ToHex(KadKeyOf(RendezvousKey("velto-user:alice"))),
            "ef4360a6f7e99da80cfb38766412977c144262641cc610daa481c604089fdb64");
  // Names are hashed as given, without case folding, so both sides must agree on the spelling.
  EXPECT_NE(RendezvousKey("velto-user:alice"), RendezvousKey("velto-user:Alice"));
}

TEST(KadMessage, EncodesFieldsWithTheirNumbers) {
  KadMessage m;
  m.type = KadMessageType::kFindNode;
  m.key = {0x61, 0x62, 0x63};
  m.closerPeers.push_back({{1, 2}, {FromHex("a202")}, KadConnectionType::kConnected});
  // type=1 varint, key=2, closerPeers=8 {id=1, addrs=2, connection=3}.
  EXPECT_EQ(ToHex(m.Encode()), "08041203616263420a0a0201021202a2021801");
  // Zero values are left out, as protobuf does: an empty PUT_VALUE is no bytes at all.
  EXPECT_TRUE(KadMessage{}.Encode().empty());
}

TEST(KadMessage, RoundTripsEveryField) {
  KadMessage m;
  m.type = KadMessageType::kGetProviders;
  // A negative number checks that the sign survives the varint encoding.
  m.clusterLevelRaw = -1;
  m.key = RendezvousKey("velto-user:bob");
  m.record = KadRecord{{1, 2}, {3, 4, 5}, "2026-12-19T06:00:00Z"};
  m.closerPeers.push_back(
      {RandomPeer().bytes(), {FromHex("047f000001060fa1")}, KadConnectionType::kConnected});
  // The peers carry one, no and two addresses, so an empty list and a repeated field are both
  // covered.
  m.closerPeers.push_back({RandomPeer().bytes(), {}, KadConnectionType::kNotConnected});
  m.providerPeers.push_back({RandomPeer().bytes(),
                             {FromHex("047f000001060fa1"), FromHex("a202")},
                             KadConnectionType::kCannotConnect});
  auto back = KadMessage::Decode(m.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The same message again behind its length prefix, to check framing as well as the body.
  auto frame = DecodeKadFrame(FrameKadMessage(m));
  ASSERT_EQ(frame.status, KadFrameStatus::kOk);
  EXPECT_EQ(*frame.message, m);
}

TEST(KadMessage, FramesAreJudgedWholeAndMalformedOnesRefused) {
  // Only a length prefix, one above the cap, with no body behind it. It has to be refused at once,
  // not answered with kNeedMore, or a reader would go on buffering for a frame it can never
  // accept.
  Bytes tooLong;
  AppendUvarint(tooLong, kKadMaxMessage + 1);
  struct Case {
    const char* what;
    Bytes in;
    KadFrameStatus status;
  };
  // kNeedMore means more bytes could still complete the frame; kInvalid means none could. 05080412
  // promises 5 bytes and holds 3, so it waits. 0312056162 is complete, but its key claims 5 bytes
  // where 2 are left, so it is refused. 8000 spells zero in two bytes where one would do. In
  // 050804f80100 the tag f801 is 248, field 31 as a varint, which is skipped.
  const Case cases[] = {
      {"nothing yet", {}, KadFrameStatus::kNeedMore},
      {"length prefix cut", FromHex("80"), KadFrameStatus::kNeedMore},
      {"body cut", FromHex("05080412"), KadFrameStatus::kNeedMore},
      {"length prefix too long", FromHex("ffffffffffffffffff01"), KadFrameStatus::kInvalid},
      {"length prefix not minimal", FromHex("8000"), KadFrameStatus::kInvalid},
      {"length above the cap", tooLong, KadFrameStatus::kInvalid},
      {"unknown message type", FromHex("020809"), KadFrameStatus::kInvalid},
      {"key runs past the body", FromHex("0312056162"), KadFrameStatus::kInvalid},
      {"type with the wrong wire type", FromHex("020a00"), KadFrameStatus::kInvalid},
      {"field number zero", FromHex("020000"), KadFrameStatus::kInvalid},
      {"closer peer malformed inside", FromHex("0442020a05"), KadFrameStatus::kInvalid},
      {"record malformed inside", FromHex("041a020a05"), KadFrameStatus::kInvalid},
      {"group wire type", FromHex("020b00"), KadFrameStatus::kInvalid},
      {"unknown field skipped", FromHex("050804f80100"), KadFrameStatus::kOk},
      {"empty message is PUT_VALUE", FromHex("00"), KadFrameStatus::kOk},
  };
  for (const auto& c : cases) {
    auto frame = DecodeKadFrame(c.in);
    EXPECT_EQ(frame.status, c.status) << c.what;
    if (c.status == KadFrameStatus::kOk) {
      // The count includes the length prefix, so a caller can drop exactly this many bytes from
      // its buffer.
      EXPECT_EQ(frame.used, c.in.size()) << c.what;
    }
  }
}

TEST(KadMessage, OneFrameIsTakenAtATime) {
  KadMessage ping;
  ping.type = KadMessageType::kPing;
  KadMessage find;
  find.type = KadMessageType::kFindNode;
  find.key = {9, 9};
  Bytes both = FrameKadMessage(ping);
  Append(both, FrameKadMessage(find));
  auto first = DecodeKadFrame(both);
  ASSERT_EQ(first.status, KadFrameStatus::kOk);
  EXPECT_EQ(first.message->type, KadMessageType::kPing);
  // The first frame's byte count is the offset at which the next one starts.
  auto second = DecodeKadFrame(ByteView(both).subspan(first.used));
  ASSERT_EQ(second.status, KadFrameStatus::kOk);
  EXPECT_EQ(*second.message, find);
}

// Peers whose key shares exactly `cpl` leading bits with `self`, so they land in one bucket.
std::vector<PeerId> PeersInBucket(const PeerId& self, std::size_t cpl, std::size_t count) {
  std::vector<PeerId> out;
  KadKey selfKey = KadKeyOf(self);
  // Draws random peers until enough fit. One in 2^(cpl+1) does, so cpl 1 takes about four draws a
  // peer, and each further bit doubles the work.
  while (out.size() < count) {
    PeerId p = RandomPeer();
    if (CommonPrefixLength(selfKey, KadKeyOf(p)) == cpl) out.push_back(p);
  }
  return out;
}

TEST(KadRoutingTable, FullBucketAsksAboutItsLeastRecentlySeenPeer) {
  using Result = KadRoutingTable::AddResult;
  PeerId self = RandomPeer();
  // Buckets hold 20 peers. A full bucket evicts nobody by itself: Add names the least recently
  // seen peer and leaves it to the caller to check it, then call MarkSeen or Replace.
  KadRoutingTable table(self, 20);
  auto t0 = KadRoutingTable::Clock::now();
  auto peers = PeersInBucket(self, 1, 23);
  // Times one second apart make the order certain: peers[0] is the oldest and peers[19] the
  // newest.
  for (std::size_t i = 0; i < 20; ++i)
    EXPECT_EQ(table.Add(peers[i], t0 + std::chrono::seconds(i)), Result::kAdded);
  EXPECT_EQ(table.Add(self), Result::kSelf);

  PeerId oldest;
  EXPECT_EQ(table.Add(peers[20], t0 + std::chrono::seconds(30), &oldest), Result::kBucketFull);
  EXPECT_EQ(oldest, peers[0]);
  EXPECT_FALSE(table.Contains(peers[20]));

  // The oldest answered its check: it is kept, and the next oldest is asked about next time.
  table.MarkSeen(peers[0], t0 + std::chrono::seconds(31));
  EXPECT_EQ(table.Add(peers[21], t0 + std::chrono::seconds(32), &oldest), Result::kBucketFull);
  EXPECT_EQ(oldest, peers[1]);

  // It did not answer: the newcomer takes its place.
  EXPECT_TRUE(table.Replace(peers[1], peers[21], t0 + std::chrono::seconds(33)));
  EXPECT_FALSE(table.Contains(peers[1]));
  EXPECT_TRUE(table.Contains(peers[21]));
  EXPECT_EQ(table.Size(), 20u);

  // A peer seen again counts as the newest; other buckets are not affected.
  EXPECT_EQ(table.Add(peers[2], t0 + std::chrono::seconds(34)), Result::kUpdated);
  EXPECT_EQ(table.Add(peers[22], t0 + std::chrono::seconds(35), &oldest), Result::kBucketFull);
  // peers[0] was seen at 31 s and peers[2] at 34 s, and peers[1] is gone, so peers[3], last seen
  // at 3 s, is now the oldest.
  EXPECT_EQ(oldest, peers[3]);
  // A peer sharing no leading bit belongs to another bucket, so it gets in although the bucket for
  // one shared bit is full.
  EXPECT_EQ(table.Add(PeersInBucket(self, 0, 1)[0]), Result::kAdded);
  EXPECT_EQ(table.Size(), 21u);

  EXPECT_TRUE(table.Remove(peers[5]));
  EXPECT_FALSE(table.Remove(peers[5]));
  // The newcomer refused at the start now fits, because the removal left a free place.
  EXPECT_EQ(table.Add(peers[20]), Result::kAdded);
}

TEST(KadRoutingTable, ClosestAreOrderedByXorDistance) {
  PeerId self = RandomPeer();
  // About half of all random peers share no leading bit with us and land in one bucket. With 60
  // peers that is some 30, so a bucket size of 20 would refuse some and the full sort below would
  // not match.
  KadRoutingTable table(self, 100);
  std::vector<PeerId> all;
  for (int i = 0; i < 60; ++i) {
    all.push_back(RandomPeer());
    ASSERT_EQ(table.Add(all.back()), KadRoutingTable::AddResult::kAdded);
  }
  KadKey target = KadKeyOf(RendezvousKey("velto-user:carol"));
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return XorDistance(KadKeyOf(a), target) < XorDistance(KadKeyOf(b), target);
  });
  auto closest = table.Closest(target, 20);
  ASSERT_EQ(closest.size(), 20u);
  EXPECT_TRUE(std::equal(closest.begin(), closest.end(), all.begin()));
  // Asking for more than the table holds returns all there is.
  EXPECT_EQ(table.Closest(target, 500).size(), 60u);
  // Our own position is never among the answers.
  auto nearSelf = table.Closest(KadKeyOf(self), 1);
  EXPECT_NE(nearSelf.at(0), self);
}

TEST(KadRoutingTable, CommonPrefixLength) {
  KadKey a{}, b{};
  EXPECT_EQ(CommonPrefixLength(a, b), 256u);
  b[0] = 0x80;
  EXPECT_EQ(CommonPrefixLength(a, b), 0u);
  b[0] = 0;
  b[2] = 0x01;
  // Two equal bytes give 16 bits, and 0x01 has seven leading zeros before its set bit: 16 + 7 =
  // 23.
  EXPECT_EQ(CommonPrefixLength(a, b), 23u);
}

class KadProviderStoreTest : public ::testing::Test {
 protected:
  using Clock = KadProviderStore::Clock;
  // Each call makes a new identity, so two calls count as two providers. Keep the result to
  // announce the same one again.
  PeerInfo Provider() { return {RandomPeer(), {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")}}; }
  Bytes key_ = RendezvousKey("velto-user:dave");
  Clock::time_point t0_ = Clock::now();
};

TEST_F(KadProviderStoreTest, RecordsExpireAfterTheirLifetime) {
  KadProviderStore store(KadProviderLimits{.ttl = std::chrono::hours(48)});
  auto p = Provider();
  ASSERT_TRUE(store.Add(key_, p, t0_));
  EXPECT_EQ(store.Get(key_, t0_ + std::chrono::hours(47)).size(), 1u);
  // Re-announcing refreshes the one record instead of adding another.
  ASSERT_TRUE(store.Add(key_, p, t0_ + std::chrono::hours(47)));
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get(key_, t0_ + std::chrono::hours(94)).size(), 1u);
  // The refresh at 47 h moved the end to 47 + 48 = 95 h. At 94 h the record is still there, and at
  // exactly 95 h it is gone.
  EXPECT_TRUE(store.Get(key_, t0_ + std::chrono::hours(95)).empty());
  // The count reaches zero although the test never called Expire.
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(KadProviderStoreTest, BoundedPerKeyAndInTotal) {
  KadProviderStore store(KadProviderLimits{.maxPerKey = 3, .maxTotal = 5});
  std::vector<PeerInfo> ps;
  for (int i = 0; i < 4; ++i) {
    ps.push_back(Provider());
    // The fourth announcement is accepted at a limit of three: it pushes out the key's own oldest
    // record, ps[0].
    ASSERT_TRUE(store.Add(key_, ps.back(), t0_ + std::chrono::seconds(i)));
  }
  // The key kept its three newest, newest first.
  auto got = store.Get(key_, t0_ + std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, ps[3].id);
  EXPECT_EQ(got[2].id, ps[1].id);

  Bytes other = RendezvousKey("velto-user:erin");
  EXPECT_TRUE(store.Add(other, Provider(), t0_));
  EXPECT_TRUE(store.Add(other, Provider(), t0_));
  // The key has only two of its three places filled, but 3 + 2 records reach the total of five. At
  // that limit a new record is refused and no other key's is evicted for it.
  EXPECT_FALSE(store.Add(other, Provider(), t0_));
  EXPECT_FALSE(store.Add(RendezvousKey("velto-user:frank"), Provider(), t0_));
  EXPECT_EQ(store.Size(), 5u);
  // Room comes back as records expire.
  EXPECT_TRUE(
      store.Add(RendezvousKey("velto-user:frank"), Provider(), t0_ + std::chrono::hours(49)));
  // All five earlier records had expired by 49 h, so only the new one counts.
  EXPECT_EQ(store.Size(), 1u);
}

// One peer announcing key after key fills its own allowance, not the store.
TEST_F(KadProviderStoreTest, OnePeerCannotTakeEverySlot) {
  KadProviderStore store(KadProviderLimits{.maxTotal = 10, .maxPerPeer = 3});
  auto greedy = Provider();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(store.Add(RendezvousKey("key" + std::to_string(i)), greedy, t0_), i < 3) << i;
  EXPECT_EQ(store.RecordsOf(greedy.id), 3u);
  // Refreshing what it has is still allowed, and others get the rest.
  EXPECT_TRUE(store.Add(RendezvousKey("key0"), greedy, t0_ + std::chrono::seconds(1)));
  // The greedy peer holds three of ten places, which leaves exactly seven for providers with one
  // record each.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(store.Add(key_, Provider(), t0_)) << i;
  EXPECT_EQ(store.Size(), 10u);
  EXPECT_TRUE(store.Consistent());
}

TEST_F(KadProviderStoreTest, MemoryIsBoundedAndGivenBackOnExpiry) {
  KadProviderStore store(KadProviderLimits{.maxTotalBytes = 4096});
  PeerInfo wide{RandomPeer(), {}};
  // Eight names of 200 letters make over 1600 bytes of address text, so ten such peers go far
  // beyond the 4096 allowed.
  for (int i = 0; i < 8; ++i)
    wide.addrs.push_back(*Multiaddr::Parse("/dns4/" + std::string(200, 'a' + i) + "/tcp/1"));
  int kept = 0;
  for (int i = 0; i < 10; ++i) {
    // A new id each time, as the same one would only refresh its record and use no more memory.
    wide.id = RandomPeer();
    kept += store.Add(key_, wide, t0_);
  }
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 10);
  EXPECT_LE(store.MemoryBytes(), 4096u);
  store.Expire(t0_ + std::chrono::hours(49));
  EXPECT_EQ(store.Size(), 0u);
  // Exactly zero shows that expiry subtracts all that adding had counted.
  EXPECT_EQ(store.MemoryBytes(), 0u);
  EXPECT_TRUE(store.Consistent());
}

TEST_F(KadProviderStoreTest, RefusesOversizedKeysAndCapsAddresses) {
  KadProviderStore store(KadProviderLimits{.maxAddrsPerProvider = 2});
  EXPECT_FALSE(store.Add(Bytes(81, 1), Provider(), t0_));
  EXPECT_FALSE(store.Add({}, Provider(), t0_));
  PeerInfo many{RandomPeer(), {}};
  for (int port = 1; port <= 5; ++port)
    many.addrs.push_back(Multiaddr::Tcp("127.0.0.1", static_cast<std::uint16_t>(port)));
  ASSERT_TRUE(store.Add(key_, many, t0_));
  // Extra addresses are cut off and the record is still accepted, unlike a bad key, which is
  // refused outright.
  EXPECT_EQ(store.Get(key_, t0_).at(0).addrs.size(), 2u);
}

}  // namespace
}  // namespace velto::p2p
