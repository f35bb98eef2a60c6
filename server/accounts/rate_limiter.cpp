/*
 * Refills lazily from the time since the previous call, capped at the burst, then takes one token
 * or refuses the caller.
 */
#include "server/accounts/rate_limiter.hpp"

#include <algorithm>

namespace velto::server {

bool RateLimiter::Allow(Clock::time_point now) {
  if (rate_ <= 0) return true;
  if (last_ != Clock::time_point{}) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * rate_);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace velto::server
