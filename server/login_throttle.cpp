#include "server/login_throttle.hpp"

namespace velto::server {

namespace {
// Beyond this many tracked keys, stale ones are swept so that a flood of made-up names cannot
// grow the table without bound.
constexpr std::size_t kSweepAbove = 50000;
}  // namespace

LoginThrottle::LoginThrottle(int maxFailures, double windowSeconds)
    : max_(maxFailures),
      window_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(windowSeconds))) {}

// With a limit of 3 and a 60 s window, failures at 0, 10 and 20 s block the key until 60 s, when
// the first drops out and two remain.
void LoginThrottle::prune(std::deque<Clock::time_point>& hits, Clock::time_point now) const {
  while (!hits.empty() && now - hits.front() >= window_) hits.pop_front();
}

void LoginThrottle::pruneAll(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
}

bool LoginThrottle::Blocked(const std::string& key, Clock::time_point now) {
  if (max_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  prune(it->second, now);
  return static_cast<int>(it->second.size()) >= max_;
}

void LoginThrottle::Fail(const std::string& key, Clock::time_point now) {
  if (max_ <= 0) return;
  std::lock_guard lock(mu_);
  if (failures_.size() > kSweepAbove) pruneAll(now);
  auto& hits = failures_[key];
  prune(hits, now);
  hits.push_back(now);
  // Only the newest `max_` matter.
  while (static_cast<int>(hits.size()) > max_) hits.pop_front();
}

void LoginThrottle::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  failures_.erase(key);
}

}  // namespace velto::server
