#pragma once
// Kademlia k-buckets: peers sorted by the XOR distance between the SHA-256 of their peer-ID
// bytes and ours, one bucket per length of the common prefix, each holding at most k peers,
// least recently seen first.
//
// A full bucket does not take a newcomer on its own: Add reports the bucket's least recently
// seen peer, the DHT checks that it still answers, and then either keeps it (MarkSeen; the
// newcomer is dropped) or replaces it (Replace). Long-lived peers are thus preferred, which keeps
// the table stable and hard to flood with fresh identities.
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include "mesh/peer_id.hpp"

namespace velto::p2p {

using KadKey = std::array<std::uint8_t, 32>;

// The point in the key space of a DHT key or of a peer's ID bytes.
KadKey KadKeyOf(ByteView bytes);
KadKey KadKeyOf(const PeerId& peer);
KadKey XorDistance(const KadKey& a, const KadKey& b);
// Leading bits the two keys share (256 when equal).
std::size_t CommonPrefixLength(const KadKey& a, const KadKey& b);

class KadRoutingTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBuckets = 256;

  explicit KadRoutingTable(const PeerId& self, std::size_t k = 20);

  enum class AddResult { kAdded, kUpdated, kBucketFull, kSelf };
  // kUpdated marks a peer already present as just seen. kBucketFull leaves the table alone and
  // sets `oldest` to the peer a liveness check should ask.
  AddResult Add(const PeerId& peer, Clock::time_point now = Clock::now(), PeerId* oldest = nullptr);
  // Moves a present peer to the most recently seen end of its bucket.
  void MarkSeen(const PeerId& peer, Clock::time_point now = Clock::now());
  // Puts `newcomer` in place of `stale` (which must share its bucket and be present).
  bool Replace(const PeerId& stale, const PeerId& newcomer, Clock::time_point now = Clock::now());
  bool Remove(const PeerId& peer);
  bool Contains(const PeerId& peer) const;

  // Up to `count` peers, closest to `target` first.
  std::vector<PeerId> Closest(const KadKey& target, std::size_t count) const;
  std::vector<PeerId> Peers() const;
  std::size_t Size() const { return size_; }
  std::size_t k() const { return k_; }
  // Time of the last contact with the peer, if present.
  std::optional<Clock::time_point> LastSeen(const PeerId& peer) const;

 private:
  struct Entry {
    PeerId id;
    KadKey key;
    Clock::time_point lastSeen;
  };
  std::size_t BucketOf(const KadKey& key) const;

  PeerId self_;
  KadKey selfKey_;
  std::size_t k_;
  std::size_t size_ = 0;
  std::array<std::deque<Entry>, kBuckets> buckets_;
};

}  // namespace velto::p2p
