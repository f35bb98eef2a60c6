#include "mesh/peer_store.hpp"

#include <algorithm>

namespace velto::p2p {
namespace {
// A peer that announces more is cut to this many; dialling them all would take ages anyway.
constexpr std::size_t kMaxAddrsPerPeer = 32;
// Peers named in DHT answers and provider records come and go; past this many, the one whose
// addresses run out first makes room.
constexpr std::size_t kMaxPeers = 4096;
}  // namespace

void PeerStore::MakeRoom(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    std::erase_if(it->second, [&](auto& e) { return e.second <= now; });
    it = it->second.empty() ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < kMaxPeers) return;
  auto latest = [](auto& list) {
    Clock::time_point t{};
    for (auto& e : list) t = std::max(t, e.second);
    return t;
  };
  auto victim = std::min_element(entries_.begin(), entries_.end(), [&](auto& a, auto& b) {
    return latest(a.second) < latest(b.second);
  });
  entries_.erase(victim);
}

void PeerStore::AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs,
                         std::chrono::seconds ttl, Clock::time_point now) {
  if (addrs.empty()) return;
  if (!entries_.contains(peer) && entries_.size() >= kMaxPeers) MakeRoom(now);
  auto& list = entries_[peer];
  for (const auto& a : addrs) {
    Multiaddr bare = a.WithoutPeer();
    auto it = std::find_if(list.begin(), list.end(), [&](auto& e) { return e.first == bare; });
    if (it != list.end()) {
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
  if (list.empty()) entries_.erase(it);
  return out;
}

}  // namespace velto::p2p
