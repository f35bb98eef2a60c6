/*
 * Keeps a failure count and a retry time per pair in a hash map, with an ordered set beside it
 * sorted by when each pair goes quiet. Both change together under one mutex: between calls, each
 * map entry has one set element carrying its current quietFrom. Expiry and eviction happen only
 * inside Fail, so no timer is needed.
 */
#include "server/accounts/sign_in_backoff.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velto::server {

namespace {
template <class D>
std::chrono::steady_clock::duration Seconds(D seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}
}  // namespace

std::string AddressGroup(std::string_view address) {
  std::string text(address.substr(0, INET6_ADDRSTRLEN));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  // The prefix of an IPv4 address written as IPv6 (::ffff:). Such a client is reduced to its plain
  // IPv4 text, so that it falls into the same group either way.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof v4);
    return v4;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char out[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

SignInBackoff::SignInBackoff(SignInBackoffSettings settings)
    : settings_(settings), forgetAfter_(Seconds(settings.forgetAfterSeconds)) {}

std::string SignInBackoff::keyOf(std::string_view name, std::string_view address) {
  // A line feed is in neither a name key nor an address.
  std::string key(name.substr(0, kMaxKeyBytes));
  key += '\n';
  key += AddressGroup(address);
  return key;
}

void SignInBackoff::forget(std::unordered_map<std::string, Entry>::iterator it) {
  // The set element is looked up by value, so it must go while the entry still exists and holds
  // the quietFrom it was inserted with.
  byQuiet_.erase({it->second.quietFrom, it->first});
  pairs_.erase(it);
}

void SignInBackoff::sweep(Clock::time_point now) {
  while (!byQuiet_.empty() && now - byQuiet_.begin()->first >= forgetAfter_) {
    auto it = pairs_.find(byQuiet_.begin()->second);
    if (it == pairs_.end())
      byQuiet_.erase(byQuiet_.begin());
    else
      forget(it);
  }
}

SignInBackoff::Clock::duration SignInBackoff::Wait(std::string_view name, std::string_view address,
                                                   Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = pairs_.find(keyOf(name, address));
  // Asking never creates an entry, so lookups for unknown names do not grow the table.
  if (it == pairs_.end() || it->second.retryAt <= now) return Clock::duration::zero();
  return it->second.retryAt - now;
}

void SignInBackoff::Fail(std::string_view name, std::string_view address, Clock::time_point now) {
  std::string key = keyOf(name, address);
  std::lock_guard lock(mu_);
  sweep(now);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    if (pairs_.size() >= kMaxPairs && !byQuiet_.empty()) {
      auto oldest = pairs_.find(byQuiet_.begin()->second);
      if (oldest != pairs_.end()) forget(oldest);
    }
    it = pairs_.emplace(std::move(key), Entry{}).first;
  } else {
    // quietFrom is part of the set's sort key and is about to change: the old element comes out
    // here and the new one goes in at the end.
    byQuiet_.erase({it->second.quietFrom, it->first});
  }
  Entry& e = it->second;
  e.failures = std::min(e.failures + 1, 1 << 20);
  // With the default settings, failures 1 to 3 cause no wait, the 4th gives 1 s, the 5th 2 s and
  // the 13th 512 s; the 14th would give 1024 s and is held to 900 s.
  int over = e.failures - settings_.freeFailures;
  if (over > 0) {
    // 1, 2, 4, ... times the first wait; the exponent is bounded before it could overflow.
    double wait = settings_.firstWaitSeconds * std::ldexp(1.0, std::min(over - 1, 60));
    e.retryAt = now + Seconds(std::min(wait, settings_.maxWaitSeconds));
  }
  // The default `now` is read before the lock is taken, so threads can get here out of order; the
  // maximum keeps quietFrom from moving backwards.
  e.quietFrom = std::max({e.quietFrom, now, e.retryAt});
  byQuiet_.emplace(e.quietFrom, it->first);
}

void SignInBackoff::Clear(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  auto it = pairs_.find(keyOf(name, address));
  if (it != pairs_.end()) forget(it);
}

std::size_t SignInBackoff::TrackedPairs() {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

}  // namespace velto::server
