#pragma once
// Counts failed attempts per key (a user name, an address) in a sliding window; a key with too
// many recent failures is refused until they age out. Keys are cut to a bounded length and the
// number of keys tracked is bounded; keys whose newest failure left the window are swept oldest
// first, each in O(log n), so a flood of made-up names neither grows the table nor stalls it.
// Thread-safe.
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace velto::server {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxKeyBytes = 128;
  static constexpr std::size_t kMaxKeys = 100000;

  LoginThrottle(int maxFailures, double windowSeconds);

  bool Blocked(const std::string& key, Clock::time_point now = Clock::now());
  void Fail(const std::string& key, Clock::time_point now = Clock::now());
  void Clear(const std::string& key);
  std::size_t TrackedKeys();

 private:
  struct Entry {
    std::deque<Clock::time_point> hits;
    Clock::time_point latest{};
  };
  void prune(std::deque<Clock::time_point>& hits, Clock::time_point now) const;
  void sweep(Clock::time_point now);
  void forget(std::unordered_map<std::string, Entry>::iterator it);

  int max_;
  Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> failures_;
  std::set<std::pair<Clock::time_point, std::string>> byLatest_;
};

}  // namespace velto::server
