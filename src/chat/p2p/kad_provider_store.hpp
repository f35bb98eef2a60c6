#pragma once
// Provider records: which peers said they hold which key, each kept until it expires. Bounded
// per key and in total, since anyone may send ADD_PROVIDER.
#include <chrono>
#include <map>
#include <vector>

#include "chat/p2p/peer_info.hpp"

namespace velto::p2p {

struct KadProviderLimits {
  std::chrono::seconds ttl{48 * 3600};
  std::size_t maxPerKey = 64;
  std::size_t maxTotal = 100000;
  std::size_t maxKeyBytes = 80;
  std::size_t maxAddrsPerProvider = 16;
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

 private:
  struct Entry {
    PeerInfo provider;
    Clock::time_point added;
    Clock::time_point expires;
  };
  KadProviderLimits limits_;
  std::map<Bytes, std::vector<Entry>> entries_;
  std::size_t total_ = 0;
};

}  // namespace velto::p2p
