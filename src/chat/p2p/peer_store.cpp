/*
 * Keeps an expiry time beside each peer's addresses; AddAddrs sets or extends it, and Addrs
 * removes what has run out before it answers.
 */
#include "chat/p2p/peer_store.hpp"

#include <algorithm>

namespace velto::p2p {
namespace {
// A peer that announces more is cut to this many; dialling them all would take ages anyway.
constexpr std::size_t kMaxAddrsPerPeer = 32;
}  // namespace

void PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                         std::chrono::seconds ttl, Clock::time_point now) {
  auto& list = entries_[peer];
  for (const auto& a : addrs) {
    Multiaddr bare = a.WithoutPeer();
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == bare; });
    if (it != list.end()) {
      // Never shortens a life: an address good for another hour stays so when added again with ten
      // minutes.
      it->second = std::max(it->second, now + ttl);
    } else if (list.size() < kMaxAddrsPerPeer) {
      list.emplace_back(std::move(bare), now + ttl);
    }
  }
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer, Clock::time_point now) {
  auto it = entries_.find(peer);
  if (it == entries_.end()) return {};
  auto& list = it->second;
  std::erase_if(list, [&](auto& e) { return e.second <= now; });
  std::vector<Multiaddr> out;
  for (auto& e : list) out.push_back(e.first);
  // Comes last, because `list` refers into the entry being erased.
  if (list.empty()) entries_.erase(it);
  return out;
}

}  // namespace velto::p2p
