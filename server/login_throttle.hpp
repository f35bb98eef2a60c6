#pragma once
// Counts failed attempts per key (a user name, an address) in a sliding window; a key with too
// many recent failures is refused until they age out. Thread-safe.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velto::server {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  LoginThrottle(int maxFailures, double windowSeconds);

  bool Blocked(const std::string& key, Clock::time_point now = Clock::now());
  void Fail(const std::string& key, Clock::time_point now = Clock::now());
  void Clear(const std::string& key);

 private:
  void prune(std::deque<Clock::time_point>& hits, Clock::time_point now) const;
  void pruneAll(Clock::time_point now);

  int max_;
  Clock::duration window_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace velto::server
