// The executor and the subscriber lists the services publish through.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/executor.hpp"
#include "core/observers.hpp"
#include "core/serial_tasks.hpp"
#include "poll.hpp"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

TEST(Executor, AShortTaskIsNotHeldUpByOneThatWaits) {
  Executor pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> quickRan{false};
  // The lambda holds its own copy of the shared future and blocks one of the four workers until
  // release is set, so the next post has to run on another.
  pool.post([released] { released.wait(); });
  pool.post([&] { quickRan = true; });
  EXPECT_TRUE(testing::PollUntil([&] { return quickRan.load(); }, 2s));
  // Set only after the check, so quickRan turned true while the first task was still blocked.
  release.set_value();
}

TEST(SerialTasks, RunOneAtATimeInTheOrderPostedFromEachThreadOnAPoolOfMany) {
  Executor pool(8);
  SerialTasks lane(pool);
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> running{0}, overlaps{0};
  auto poster = [&](int base) {
    for (int i = 0; i < 200; ++i)
      lane.post([&, n = base + i] {
        // fetch_add returns the count before the addition, so anything but 0 means another lane
        // task is between here and the decrement. Eight workers would let that happen if the lane
        // did not serialise.
        if (running.fetch_add(1) != 0) ++overlaps;
        {
          std::lock_guard<std::mutex> lock(mu);
          ran.push_back(n);
        }
        --running;
      });
  };
  // The bases keep the numbers apart, 0 to 199 from one thread and 1000 to 1199 from the other, so
  // a number tells who posted it.
  std::thread a(poster, 0), b(poster, 1000);
  a.join();
  b.join();
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return ran.size() == 400;
      },
      5s));
  EXPECT_EQ(overlaps.load(), 0);
  // Each thread's tasks keep their order among themselves.
  int lastA = -1, lastB = 999;
  // Each last value starts one below its thread's first number. A run of 0, 1000, 1 passes: 0
  // follows -1, 1000 follows 999, and 1 follows 0.
  for (int n : ran) {
    int& last = n < 1000 ? lastA : lastB;
    EXPECT_EQ(n, last + 1);
    last = n;
  }
}

TEST(SerialTasks, WhatThePoolDidNotReachBeforeItStoppedRunsInOrderAtRunLeft) {
  Executor pool(1);
  SerialTasks lane(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  pool.post([&started, released] {
    started = true;
    released.wait();
  });  // the one worker is busy: the lane's tasks wait behind it
  // The blocker must be running, not just queued, before the stop, or it would be dropped too.
  ASSERT_TRUE(testing::PollUntil([&] { return started.load(); }, 2s));
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) lane.post([&ran, i] { ran.push_back(i); });
  // stop waits for the running task, which waits for release, so calling it on this thread would
  // never return.
  std::thread stopper([&] { pool.stop(); });
  // Released once the stop has dropped what was queued, so the worker finds nothing more.
  ASSERT_TRUE(testing::PollUntil([&] { return pool.stopping(); }, 2s));
  release.set_value();
  stopper.join();
  lane.post([&ran] { ran.push_back(3); });  // after the stop
  EXPECT_TRUE(ran.empty());
  lane.runLeft();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Executor, StopWaitsForRunningTasksDropsQueuedOnesAndRefusesNewOnes) {
  Executor pool(1);
  std::atomic<bool> started{false}, finished{false}, queuedRan{false};
  pool.post([&] {
    started = true;
    // Keeps the task unfinished when stop is called, so a true finished afterwards shows that stop
    // waited.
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
  // Gives a worker time to enter the wait. The predicate stays false, so only the stop can end the
  // hour early.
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
  // Set before the wake, so the re-check finds it true; the other way round the waiter could see
  // false and sleep on.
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
  // Declared ahead of the subscribe call because the callback resets it by reference; it is
  // assigned before the first notification.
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
