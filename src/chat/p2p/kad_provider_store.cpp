/*
 * Keeps provider records in a map from key to list, with total_ counting the entries of all lists,
 * so it must change with each insert and erase. Add refreshes, swaps or appends an entry; Get
 * prunes only the key it reads, while Expire sweeps the whole map. A list that runs empty is
 * erased with its key, so the map does not fill up with dead keys.
 */
#include "chat/p2p/kad_provider_store.hpp"

#include <algorithm>

namespace velto::p2p {

bool KadProviderStore::Add(const Bytes& key, const PeerInfo& provider, Clock::time_point now) {
  if (key.empty() || key.size() > limits_.maxKeyBytes || provider.id.empty()) return false;
  PeerInfo kept{provider.id, {}};
  for (const auto& a : provider.addrs) {
    if (kept.addrs.size() >= limits_.maxAddrsPerProvider) break;
    kept.addrs.push_back(a.WithoutPeer());
  }
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    auto& list = found->second;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](auto& e) { return e.provider.id == provider.id; });
    if (it != list.end()) {
      it->provider = std::move(kept);
      it->added = now;
      it->expires = now + limits_.ttl;
      return true;
    }
  }
  // Must run before entries_[key]: the sweep may erase this key's list and would leave a reference
  // to it dangling.
  if (total_ >= limits_.maxTotal) Expire(now);
  auto& list = entries_[key];
  // A swap within a full key frees the slot it then takes, so it succeeds even when total_ is at
  // maxTotal.
  if (list.size() >= limits_.maxPerKey) {
    auto oldest = std::min_element(list.begin(), list.end(),
                                   [](auto& a, auto& b) { return a.added < b.added; });
    list.erase(oldest);
    --total_;
  } else if (total_ >= limits_.maxTotal) {
    // For a new key, entries_[key] has just created this list, so a refusal has to take it out
    // again.
    if (list.empty()) entries_.erase(key);
    return false;
  }
  list.push_back({std::move(kept), now, now + limits_.ttl});
  ++total_;
  return true;
}

std::vector<PeerInfo> KadProviderStore::Get(const Bytes& key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return {};
  auto& list = found->second;
  total_ -= std::erase_if(list, [&](auto& e) { return e.expires <= now; });
  std::vector<const Entry*> live;
  for (const auto& e : list) live.push_back(&e);
  std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->added > b->added; });
  std::vector<PeerInfo> out;
  for (const auto* e : live) out.push_back(e->provider);
  if (list.empty()) entries_.erase(found);
  return out;
}

void KadProviderStore::Expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    total_ -= std::erase_if(it->second, [&](auto& e) { return e.expires <= now; });
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace velto::p2p
