/*
 * Keeps the recent failure times of each key in one table and, beside it, an index of keys ordered
 * by newest failure. Both must change together: each tracked key has exactly one pair in the
 * index, holding its current `latest`. Fail sweeps, makes room and files the key anew, while
 * Blocked only ages out and counts. The private helpers expect the mutex to be held already.
 */
#include "server/accounts/login_throttle.hpp"

namespace velto::server {

namespace {
// Keys that share their first 128 bytes count as one, so every lookup has to cut the same way.
std::string bounded(const std::string& key) {
  return key.size() <= LoginThrottle::kMaxKeyBytes ? key
                                                   : key.substr(0, LoginThrottle::kMaxKeyBytes);
}
}  // namespace

LoginThrottle::LoginThrottle(int maxFailures, double windowSeconds)
    : max_(maxFailures),
      window_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(windowSeconds))) {}

void LoginThrottle::prune(std::deque<Clock::time_point>& hits, Clock::time_point now) const {
  while (!hits.empty() && now - hits.front() >= window_) hits.pop_front();
}

void LoginThrottle::forget(std::unordered_map<std::string, Entry>::iterator it) {
  // The index goes first: its pair is built from the entry that the next line destroys.
  byLatest_.erase({it->second.latest, it->first});
  failures_.erase(it);
}

// Stops at the first key still in its window, as all behind it failed later.
void LoginThrottle::sweep(Clock::time_point now) {
  while (!byLatest_.empty() && now - byLatest_.begin()->first >= window_) {
    auto it = failures_.find(byLatest_.begin()->second);
    if (it == failures_.end())
      byLatest_.erase(byLatest_.begin());
    else
      forget(it);
  }
}

bool LoginThrottle::Blocked(const std::string& key, Clock::time_point now) {
  if (max_ <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = failures_.find(bounded(key));
  if (it == failures_.end()) return false;
  // With a limit of 3 in 60 s and failures at 0, 10 and 20 s, the key is blocked at 30 s and free
  // at 60 s, when the first one ages out.
  prune(it->second.hits, now);
  return static_cast<int>(it->second.hits.size()) >= max_;
}

void LoginThrottle::Fail(const std::string& rawKey, Clock::time_point now) {
  if (max_ <= 0) return;
  std::string key = bounded(rawKey);
  std::lock_guard lock(mu_);
  // Runs before the lookup because it may erase this very key and leave an iterator dangling.
  sweep(now);
  auto it = failures_.find(key);
  if (it == failures_.end()) {
    // Full of keys still in their window: the one failing longest ago makes room.
    if (failures_.size() >= kMaxKeys && !byLatest_.empty()) {
      auto oldest = failures_.find(byLatest_.begin()->second);
      if (oldest != failures_.end()) forget(oldest);
    }
    it = failures_.emplace(key, Entry{}).first;
  } else {
    // Removed while `latest` still has its old value; afterwards the pair could no longer be
    // found.
    byLatest_.erase({it->second.latest, key});
  }
  Entry& e = it->second;
  prune(e.hits, now);
  e.hits.push_back(now);
  // Only the newest `max_` matter.
  while (static_cast<int>(e.hits.size()) > max_) e.hits.pop_front();
  // Callers take `now` before the lock, so times may arrive out of order; `latest` never moves
  // back.
  e.latest = std::max(e.latest, now);
  byLatest_.emplace(e.latest, key);
}

void LoginThrottle::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(bounded(key));
  if (it != failures_.end()) forget(it);
}

std::size_t LoginThrottle::TrackedKeys() {
  std::lock_guard lock(mu_);
  return failures_.size();
}

}  // namespace velto::server
