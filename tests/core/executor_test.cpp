// The executor and the subscriber lists the services publish through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/executor.hpp"
#include "core/observers.hpp"
#include "poll.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

TEST(Executor, AShortTaskIsNotHeldUpByOneThatWaits) {
  Executor pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> quickRan{false};
  pool.post([released] { released.wait(); });
  pool.post([&] { quickRan = true; });
  EXPECT_TRUE(testing::PollUntil([&] { return quickRan.load(); }, 2s));
  release.set_value();
}

TEST(Executor, StopWaitsForRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  Executor pool(1);
  std::atomic<bool> started{false}, finished{false}, queuedRan{false};
  pool.post([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  ASSERT_TRUE(testing::PollUntil([&] { return started.load(); }, 2s));
  pool.post([&] { queuedRan = true; });  // waits behind the first: one worker only
  pool.stop();
  EXPECT_TRUE(finished) << "stop returned while a task was still running";
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(pool.post([&] { queuedRan = true; }));
  EXPECT_FALSE(queuedRan);
}

TEST(Executor, StopEndsAWaitEarly) {
  Executor pool(2);
  std::atomic<bool> waited{false};
  pool.post([&] {
    pool.waitFor(std::chrono::hours(1), [] { return false; });
    waited = true;
  });
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  pool.stop();
  EXPECT_TRUE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Executor, WakeReChecksTheWaitCondition) {
  Executor pool(2);
  std::atomic<bool> go{false}, done{false};
  pool.post([&] {
    if (pool.waitFor(std::chrono::hours(1), [&] { return go.load(); })) done = true;
  });
  go = true;
  pool.wake();
  EXPECT_TRUE(testing::PollUntil([&] { return done.load(); }, 2s));
}

TEST(Observers, EverySubscriberHearsInOrderUntilItUnsubscribes) {
  Observers<int> list;
  std::vector<std::pair<char, int>> heard;
  Subscription a = list.subscribe([&](int v) { heard.emplace_back('a', v); });
  list.subscribeForever([&](int v) { heard.emplace_back('b', v); });
  list(1);
  a.reset();
  list(2);
  EXPECT_EQ(heard, (std::vector<std::pair<char, int>>{{'a', 1}, {'b', 1}, {'b', 2}}));
}

TEST(Observers, ASubscriberMayEndItsOwnSubscriptionWhileNotified) {
  Observers<> list;
  int calls = 0;
  Subscription self;
  self = list.subscribe([&] {
    ++calls;
    self.reset();
  });
  list();
  list();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(list);
}

TEST(Observers, ASubscriptionMayOutliveItsList) {
  Subscription kept;
  {
    Observers<> list;
    kept = list.subscribe([] {});
    EXPECT_TRUE(list);
  }
  kept.reset();  // nothing to unsubscribe from any more
}

}  // namespace
}  // namespace velto::app
