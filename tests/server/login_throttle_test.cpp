#include "server/login_throttle.hpp"

#include <gtest/gtest.h>

#include "server/rate_limiter.hpp"

namespace velto::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerLoginThrottle, BlocksAfterTheLimitUntilFailuresAgeOut) {
  LoginThrottle t(3, 60);
  auto t0 = LoginThrottle::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(t.Blocked("ann", t0));
    t.Fail("ann", t0 + std::chrono::seconds(i * 10));
  }
  EXPECT_TRUE(t.Blocked("ann", t0 + 25s));
  EXPECT_FALSE(t.Blocked("bob", t0 + 25s));
  // The first failure is older than the window at t0+60s.
  EXPECT_FALSE(t.Blocked("ann", t0 + 61s));
  t.Fail("ann", t0 + 61s);
  EXPECT_TRUE(t.Blocked("ann", t0 + 62s));
  t.Clear("ann");
  EXPECT_FALSE(t.Blocked("ann", t0 + 62s));
}

TEST(ServerLoginThrottle, LongKeysAreCutAndStaleKeysAreSwept) {
  LoginThrottle t(2, 60);
  auto t0 = LoginThrottle::Clock::now();
  // Two names that differ only past the bounded length count as one key.
  std::string longName(100000, 'x');
  t.Fail(longName + "a", t0);
  t.Fail(longName + "b", t0);
  EXPECT_TRUE(t.Blocked(longName + "c", t0));
  EXPECT_EQ(t.TrackedKeys(), 1u);
  for (int i = 0; i < 1000; ++i) t.Fail("name" + std::to_string(i), t0 + 1s);
  EXPECT_EQ(t.TrackedKeys(), 1001u);
  // A failure after the window sweeps every key whose newest failure has aged out.
  t.Fail("late", t0 + 62s);
  EXPECT_EQ(t.TrackedKeys(), 1u);
  EXPECT_FALSE(t.Blocked(longName, t0 + 62s));
}

TEST(ServerLoginThrottle, TheTableStaysBoundedUnderAFloodOfNames) {
  LoginThrottle t(5, 3600);
  auto t0 = LoginThrottle::Clock::now();
  for (std::size_t i = 0; i < LoginThrottle::kMaxKeys + 10; ++i)
    t.Fail("flood" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(t.TrackedKeys(), LoginThrottle::kMaxKeys);
}

TEST(ServerRateLimiter, AllowsTheBurstThenTheRate) {
  RateLimiter r(10, 5);
  auto t0 = RateLimiter::Clock::now();
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += r.Allow(t0);
  EXPECT_EQ(allowed, 5);
  EXPECT_FALSE(r.Allow(t0 + 50ms));
  EXPECT_TRUE(r.Allow(t0 + 110ms));
  // Refill stops at the burst.
  allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += r.Allow(t0 + 100s);
  EXPECT_EQ(allowed, 5);
}

}  // namespace
}  // namespace velto::server
