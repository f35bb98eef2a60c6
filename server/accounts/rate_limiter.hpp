#pragma once
// A token bucket: `rate` tokens per second up to `burst`; each frame takes one.
#include <chrono>

namespace velto::server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // A rate of 0 or less turns the limit off.
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  bool Allow(Clock::time_point now = Clock::now());

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_{};
};

}  // namespace velto::server
