/*
 * Keeps known peers in 256 buckets chosen by how many leading bits their hashed ID shares with
 * ours, and answers which peers lie closest to a key. Add, MarkSeen and Replace put the peer just
 * seen at the back of its bucket, so the front is the one unseen longest. Add and Remove keep
 * size_ equal to the number of entries; Replace swaps one for one.
 */
#include "mesh/kad_routing_table.hpp"

#include <sodium.h>

#include <algorithm>
#include <bit>

namespace velto::p2p {

KadKey KadKeyOf(ByteView bytes) {
  KadKey key;
  crypto_hash_sha256(key.data(), bytes.data(), bytes.size());
  return key;
}

KadKey KadKeyOf(const PeerId& peer) {
  return KadKeyOf(peer.bytes());
}

KadKey XorDistance(const KadKey& a, const KadKey& b) {
  KadKey d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = a[i] ^ b[i];
  return d;
}

std::size_t CommonPrefixLength(const KadKey& a, const KadKey& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint8_t x = a[i] ^ b[i];
    // Whole equal bytes count 8 bits each, then the leading zeros of the first differing byte are
    // added: one equal byte followed by an XOR of 0x10 gives 8 + 3 = 11.
    if (x) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return a.size() * 8;
}

KadRoutingTable::KadRoutingTable(const PeerId& self, std::size_t k)
    : self_(self), selfKey_(KadKeyOf(self)), k_(k) {}

std::size_t KadRoutingTable::BucketOf(const KadKey& key) const {
  // Equal keys share 256 bits, one past the last index, so the result is held to 255.
  return std::min(CommonPrefixLength(selfKey_, key), kBuckets - 1);
}

KadRoutingTable::AddResult KadRoutingTable::Add(const PeerId& peer, Clock::time_point now,
                                                PeerId* oldest) {
  if (peer == self_ || peer.empty()) return AddResult::kSelf;
  KadKey key = KadKeyOf(peer);
  auto& bucket = buckets_[BucketOf(key)];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](auto& e) { return e.id == peer; });
  if (it != bucket.end()) {
    // Moved out before the erase, which invalidates the iterator, then put back at the end to keep
    // the bucket in order of last contact.
    Entry e = std::move(*it);
    bucket.erase(it);
    e.lastSeen = now;
    bucket.push_back(std::move(e));
    return AddResult::kUpdated;
  }
  if (bucket.size() >= k_) {
    if (oldest) *oldest = bucket.front().id;
    return AddResult::kBucketFull;
  }
  bucket.push_back({peer, key, now});
  ++size_;
  return AddResult::kAdded;
}

void KadRoutingTable::MarkSeen(const PeerId& peer, Clock::time_point now) {
  // Without this check Add would insert an absent peer.
  if (Contains(peer)) Add(peer, now);
}

bool KadRoutingTable::Replace(const PeerId& stale, const PeerId& newcomer, Clock::time_point now) {
  // A newcomer already present would end up in its bucket twice.
  if (newcomer == self_ || Contains(newcomer)) return false;
  KadKey key = KadKeyOf(newcomer);
  auto& bucket = buckets_[BucketOf(key)];
  // Only the newcomer's bucket is searched, so a stale peer from another bucket gives false and
  // changes nothing.
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](auto& e) { return e.id == stale; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  bucket.push_back({newcomer, key, now});
  return true;
}

bool KadRoutingTable::Remove(const PeerId& peer) {
  auto& bucket = buckets_[BucketOf(KadKeyOf(peer))];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](auto& e) { return e.id == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  --size_;
  return true;
}

bool KadRoutingTable::Contains(const PeerId& peer) const {
  return LastSeen(peer).has_value();
}

std::optional<KadRoutingTable::Clock::time_point> KadRoutingTable::LastSeen(
    const PeerId& peer) const {
  if (peer == self_) return std::nullopt;
  const auto& bucket = buckets_[BucketOf(KadKeyOf(peer))];
  for (const auto& e : bucket)
    if (e.id == peer) return e.lastSeen;
  return std::nullopt;
}

std::vector<PeerId> KadRoutingTable::Closest(const KadKey& target, std::size_t count) const {
  // The pointers refer to entries inside the buckets, which stay unchanged until the IDs are
  // copied out.
  std::vector<std::pair<KadKey, const PeerId*>> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) all.emplace_back(XorDistance(e.key, target), &e.id);
  std::size_t n = std::min(count, all.size());
  // Only the first n places are put in order. Arrays compare from byte 0, so distances rank as
  // big-endian numbers.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<PeerId> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].second);
  return out;
}

std::vector<PeerId> KadRoutingTable::Peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) out.push_back(e.id);
  return out;
}

}  // namespace velto::p2p
