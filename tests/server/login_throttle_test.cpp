#include "server/accounts/login_throttle.hpp"

#include <gtest/gtest.h>

#include "server/accounts/rate_limiter.hpp"
#include "server/accounts/sign_in_backoff.hpp"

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

TEST(ServerSignInBackoff, EachFailureBeyondTheFreeOnesDoublesThePairsWaitUpToTheCeiling) {
  SignInBackoff b({2, 1, 5, 3600});
  auto t0 = SignInBackoff::Clock::now();
  // Each row: the wait right after that many failures, all at t0.
  const double waits[] = {0, 0, 1, 2, 4, 5, 5};
  for (double expected : waits) {
    b.Fail("fred", "192.0.2.7", t0);
    EXPECT_EQ(b.Wait("fred", "192.0.2.7", t0),
              std::chrono::duration_cast<SignInBackoff::Clock::duration>(
                  std::chrono::duration<double>(expected)))
        << expected;
  }
  // Nobody else waits: not the name from another address, not the address for another name.
  EXPECT_EQ(b.Wait("fred", "198.51.100.1", t0), SignInBackoff::Clock::duration::zero());
  EXPECT_EQ(b.Wait("gina", "192.0.2.7", t0), SignInBackoff::Clock::duration::zero());
  EXPECT_EQ(b.Wait("fred", "192.0.2.7", t0 + 5s), SignInBackoff::Clock::duration::zero());
  b.Clear("fred", "192.0.2.7");
  b.Fail("fred", "192.0.2.7", t0 + 6s);
  EXPECT_EQ(b.Wait("fred", "192.0.2.7", t0 + 6s), SignInBackoff::Clock::duration::zero())
      << "a success starts the pair afresh";
}

TEST(ServerSignInBackoff, AnIpv6NetworkIsOneAddressAndQuietPairsAreForgotten) {
  SignInBackoff b({0, 10, 10, 60});
  auto t0 = SignInBackoff::Clock::now();
  b.Fail("fred", "2001:db8:1:2::1", t0);
  EXPECT_GT(b.Wait("fred", "2001:db8:1:2:ffff::9", t0), 9s) << "the same /64";
  EXPECT_EQ(b.Wait("fred", "2001:db8:1:3::1", t0), 0s);
  EXPECT_EQ(AddressGroup("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(AddressGroup("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(AddressGroup("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(b.TrackedPairs(), 1u);
  // Quiet for the forgetting time after its wait ended: swept by the next failure.
  b.Fail("gina", "192.0.2.1", t0 + 71s);
  EXPECT_EQ(b.TrackedPairs(), 1u);
}

TEST(ServerSignInBackoff, TheTableStaysBoundedUnderAFloodOfPairs) {
  SignInBackoff b({3, 1, 900, 24 * 3600});
  auto t0 = SignInBackoff::Clock::now();
  std::string longName(100000, 'x');
  b.Fail(longName + "a", "192.0.2.1", t0);
  b.Fail(longName + "b", "192.0.2.1", t0);
  EXPECT_EQ(b.TrackedPairs(), 1u) << "names are cut to a bounded length";
  for (std::size_t i = 0; i < SignInBackoff::kMaxPairs + 10; ++i)
    b.Fail("flood" + std::to_string(i), "192.0.2.1", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(b.TrackedPairs(), SignInBackoff::kMaxPairs);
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
