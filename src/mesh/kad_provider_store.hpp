#pragma once
// Provider records: which peers said they hold which key, each kept until it expires. Bounded
// per key, per providing peer, in number and in memory, since anyone may send ADD_PROVIDER.
#include <chrono>
#include <map>
#include <vector>

#include "mesh/peer_info.hpp"

namespace velto::p2p {

struct KadProviderLimits {
  std::chrono::seconds ttl{48 * 3600};
  std::size_t maxPerKey = 64;
  std::size_t maxTotal = 100000;
  std::size_t maxKeyBytes = 80;
  std::size_t maxAddrsPerProvider = 8;
  // One peer may not take every slot: its records beyond this are refused.
  std::size_t maxPerPeer = 256;
  // What the records cost in memory (their addresses counted as held), all together.
  std::size_t maxTotalBytes = 32 * 1024 * 1024;
};

class KadProviderStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit KadProviderStore(KadProviderLimits limits = {}) : limits_(limits) {}

  // Adds or refreshes the provider of `key`. A key that is full drops its oldest record for the
  // newcomer; a store that is full (after expiry) refuses new records. False when refused.
  bool Add(const Bytes& key, const PeerInfo& provider, Clock::time_point now = Clock::now());
  // Live providers of `key`, most recently added first.
  std::vector<PeerInfo> Get(const Bytes& key, Clock::time_point now = Clock::now());
  void Expire(Clock::time_point now = Clock::now());
  std::size_t Size() const { return total_; }
  std::size_t MemoryBytes() const { return bytes_; }
  std::size_t RecordsOf(const PeerId& peer) const;
  // Recounts everything: false when a running total disagrees or a limit is exceeded.
  bool Consistent() const;

 private:
  struct Entry {
    PeerInfo provider;
    Clock::time_point added;
    Clock::time_point expires;
    std::size_t cost;
  };
  void Forget(const Entry& e);
  std::size_t Expire(std::vector<Entry>& list, Clock::time_point now);

  KadProviderLimits limits_;
  std::map<Bytes, std::vector<Entry>> entries_;
  std::map<PeerId, std::size_t> perPeer_;
  std::size_t total_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace velto::p2p
