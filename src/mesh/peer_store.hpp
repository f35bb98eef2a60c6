#pragma once
// Addresses known for each peer, each kept until its time-to-live runs out.
#include <chrono>
#include <map>
#include <vector>

#include "mesh/multiaddr.hpp"

namespace velto::p2p {

class PeerStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Adds or extends; addresses carrying a /p2p/ part are stored without it.
  void AddAddrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, std::chrono::seconds ttl,
                Clock::time_point now = Clock::now());
  std::vector<Multiaddr> Addrs(const PeerId& peer, Clock::time_point now = Clock::now());
  std::size_t PeerCount() const { return entries_.size(); }

 private:
  void MakeRoom(Clock::time_point now);
  std::map<PeerId, std::vector<std::pair<Multiaddr, Clock::time_point>>> entries_;
};

}  // namespace velto::p2p
