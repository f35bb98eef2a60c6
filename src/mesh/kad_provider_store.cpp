/*
 * Keeps a list of provider records per key, along with running totals of records, bytes and
 * records per peer that Add tests against the limits. Each change to a list must change those
 * totals too: Add raises them for a new record, and removals go through Forget. Expired records
 * leave when Get reads their key, when Expire sweeps the map, or when Add meets a limit. Nothing
 * here locks, so calls must not overlap.
 */
#include "mesh/kad_provider_store.hpp"

#include <algorithm>

namespace velto::p2p {
namespace {

// Heap one record holds: the entry, the peer ID and each address with its parts.
std::size_t CostOf(const PeerInfo& p) {
  // Consistent recomputes this for stored records, so it may depend only on the PeerInfo. A
  // 38-byte ID without addresses costs 64 + 38 = 102.
  std::size_t cost = 64 + p.id.bytes().size();
  for (const auto& a : p.addrs) {
    cost += sizeof(Multiaddr);
    for (const auto& part : a.parts()) cost += sizeof(MultiaddrPart) + part.value.size();
  }
  return cost;
}

}  // namespace

// Adjusts the totals only; the caller erases the entry afterwards, while `e` is still valid here.
// A peer's count is removed at zero because Consistent compares the whole map.
void KadProviderStore::Forget(const Entry& e) {
  --total_;
  bytes_ -= e.cost;
  auto it = perPeer_.find(e.provider.id);
  if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
}

// A record whose expiry equals `now` is dropped. The list may end up empty, and removing it from
// entries_ is left to the caller.
std::size_t KadProviderStore::Expire(std::vector<Entry>& list, Clock::time_point now) {
  return std::erase_if(list, [&](const Entry& e) {
    if (e.expires > now) return false;
    Forget(e);
    return true;
  });
}

bool KadProviderStore::Add(const Bytes& key, const PeerInfo& provider, Clock::time_point now) {
  if (key.empty() || key.size() > limits_.maxKeyBytes || provider.id.empty()) return false;
  PeerInfo kept{provider.id, {}};
  for (const auto& a : provider.addrs) {
    if (kept.addrs.size() >= limits_.maxAddrsPerProvider) break;
    kept.addrs.push_back(a.WithoutPeer());
  }
  const std::size_t cost = CostOf(kept);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    auto& list = found->second;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](auto& e) { return e.provider.id == provider.id; });
    if (it != list.end()) {
      // The old cost is taken off first: at 1000 bytes, replacing a 100-byte record with a
      // 150-byte one is tested as 1050. A refusal leaves the old record and its expiry untouched.
      if (bytes_ - it->cost + cost > limits_.maxTotalBytes) return false;
      bytes_ = bytes_ - it->cost + cost;
      it->provider = std::move(kept);
      it->cost = cost;
      it->added = now;
      it->expires = now + limits_.ttl;
      return true;
    }
  }
  // The sweep walks every key, so it runs only when a limit is hit. It may erase this key's list,
  // so the list is looked up afresh below.
  if (total_ >= limits_.maxTotal || bytes_ + cost > limits_.maxTotalBytes ||
      RecordsOf(provider.id) >= limits_.maxPerPeer)
    Expire(now);
  if (RecordsOf(provider.id) >= limits_.maxPerPeer) return false;
  auto& list = entries_[key];
  // Eviction frees a slot, so the record limit needs no test on this branch.
  if (list.size() >= limits_.maxPerKey) {
    auto oldest = std::min_element(list.begin(), list.end(),
                                   [](auto& a, auto& b) { return a.added < b.added; });
    Forget(*oldest);
    list.erase(oldest);
  } else if (total_ >= limits_.maxTotal || bytes_ + cost > limits_.maxTotalBytes) {
    if (list.empty()) entries_.erase(key);
    return false;
  }
  if (bytes_ + cost > limits_.maxTotalBytes) {
    if (list.empty()) entries_.erase(key);
    return false;
  }
  // Counted before the push, which moves `kept` and its ID away.
  ++perPeer_[kept.id];
  list.push_back({std::move(kept), now, now + limits_.ttl, cost});
  ++total_;
  bytes_ += cost;
  return true;
}

std::vector<PeerInfo> KadProviderStore::Get(const Bytes& key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return {};
  auto& list = found->second;
  Expire(list, now);
  std::vector<const Entry*> live;
  for (const auto& e : list) live.push_back(&e);
  // Sorts pointers, so the stored order stays as it is; they hold because the list does not change
  // until the copies are made.
  std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->added > b->added; });
  std::vector<PeerInfo> out;
  for (const auto* e : live) out.push_back(e->provider);
  if (list.empty()) entries_.erase(found);
  return out;
}

void KadProviderStore::Expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Expire(it->second, now);
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
}

std::size_t KadProviderStore::RecordsOf(const PeerId& peer) const {
  auto it = perPeer_.find(peer);
  return it == perPeer_.end() ? 0 : it->second;
}

bool KadProviderStore::Consistent() const {
  std::size_t total = 0, bytes = 0;
  std::map<PeerId, std::size_t> perPeer;
  for (const auto& [key, list] : entries_) {
    // An empty list counts as an error: Add, Get and Expire each erase the key rather than leave
    // one behind.
    if (list.empty() || list.size() > limits_.maxPerKey) return false;
    for (const auto& e : list) {
      ++total;
      bytes += e.cost;
      ++perPeer[e.provider.id];
      if (e.cost != CostOf(e.provider) || e.provider.addrs.size() > limits_.maxAddrsPerProvider)
        return false;
    }
  }
  for (const auto& [peer, n] : perPeer)
    if (n > limits_.maxPerPeer) return false;
  return total == total_ && bytes == bytes_ && perPeer == perPeer_ && total <= limits_.maxTotal &&
         bytes <= limits_.maxTotalBytes;
}

}  // namespace velto::p2p
