/*
 * Exercises the background watch that notices a missing heartbeat, reports an issue and runs a
 * repair action. Two clocks are at work: staleness is judged on a fake clock that the test
 * advances by hand, while the watch task ticks in real time every 2 ms. A typical test arms the
 * watch, jumps the fake clock past 60 s, polls until the repair has run and then checks counters.
 * Repairs and issue callbacks run on the watch task, so what they share with the test is atomic,
 * guarded by a mutex, or read only after an atomic counter has signalled it.
 */
#include "sentinel/sentinel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velto::sentinel {
namespace {

using namespace std::chrono_literals;

// Staleness runs on this clock, which only moves when the test says so; the watch ticks in
// real time, quickly.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const { return base_ + offset_.load(); }
  // The load and the store are separate steps, so only one thread may advance the clock; here that
  // is the test body.
  void advance(std::chrono::milliseconds by) { offset_ = offset_.load() + by; }

 private:
  const std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because the watch task reads it through the now callback while the test moves it.
  std::atomic<std::chrono::milliseconds> offset_{0ms};
};

// Polls in real time for up to 10 s, so a slow machine delays a test rather than failing it, and a
// passing one returns within about a millisecond of the change.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

// Enough real time for many ticks of the 2 ms test period.
void letItTick() {
  // About 30 periods. Needed where a test shows that something does not happen, which cannot be
  // polled for.
  std::this_thread::sleep_for(60ms);
}

class SentinelWatch : public ::testing::Test {
 protected:
  SentinelOptions options() {
    SentinelOptions o;
    o.watchPeriod = 2ms;
    // Captures the fixture, which outlives the Sentinel because that is a local of the test body.
    o.now = [this] { return clock.now(); };
    return o;  // staleness threshold stays at its 60 s default
  }

  void recordIssue(const std::string& issue) {
    std::lock_guard<std::mutex> lock(mu);
    issues.push_back(issue);
  }
  std::size_t issueCount() {
    // The mutex is not recursive, so don't call this while holding mu.
    std::lock_guard<std::mutex> lock(mu);
    return issues.size();
  }

  // Made in each test after the state its callbacks use, so the watch task stops first.
  Sentinel makeSentinel() {
    // The returned temporary is built directly in the caller's variable, so no move takes place
    // and a running task never sees its object change address.
    return Sentinel([this](const std::string& issue) { recordIssue(issue); }, options());
  }

  FakeClock clock;
  std::mutex mu;
  std::vector<std::string> issues;
};

TEST_F(SentinelWatch, StaleConnectionIsRepairedWithTheStoredPassword) {
  std::atomic<int> repairs{0};
  std::string usedPassword;
  bool healthyDuringRepair = true;
  std::size_t issuesBeforeRepair = 0;
  Sentinel sentinel = makeSentinel();
  const auto before = sentinel.LastHeartbeat();

  sentinel.Watch([] { return std::string("hunter2"); },
                 [&](const std::string& password) -> std::optional<std::string> {
                   usedPassword = password;
                   healthyDuringRepair = sentinel.IsHealthy();
                   issuesBeforeRepair = issueCount();
                   // Incremented last on purpose: the test reads the plain variables above only
                   // after it has seen this atomic change, which makes those writes visible to it.
                   ++repairs;
                   return std::nullopt;
                 });
  clock.advance(61s);

  ASSERT_TRUE(eventually([&] { return repairs == 1; }));
  // The fake clock still stands at 61 s, so a repair that failed to refresh the heartbeat would
  // run again during this wait.
  letItTick();

  EXPECT_EQ(repairs, 1) << "a successful repair refreshes the heartbeat";
  EXPECT_EQ(usedPassword, "hunter2");
  EXPECT_EQ(issuesBeforeRepair, 1u);
  EXPECT_FALSE(healthyDuringRepair);
  EXPECT_TRUE(sentinel.IsHealthy());
  EXPECT_GE(sentinel.LastHeartbeat(), before);
  // Declared after sentinel, so it is released before the Sentinel is destroyed and cannot block
  // an issue callback that the task is still making.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(issues, std::vector<std::string>{"stale_connection"});
}

// A repair signs in again, and a successful sign-in arms the watch again from the watch task.
TEST_F(SentinelWatch, RepairThatArmsTheWatchAgainCompletes) {
  std::atomic<int> repairs{0};
  Sentinel sentinel = makeSentinel();
  std::function<std::optional<std::string>()> signIn = [&]() -> std::optional<std::string> {
    // Runs on the watch task itself: if Watch waited for the current repair to finish, it would
    // never return. Counting afterwards proves that it did.
    sentinel.Watch(signIn);
    ++repairs;
    return std::nullopt;
  };
  sentinel.Watch(signIn);
  clock.advance(61s);

  ASSERT_TRUE(eventually([&] { return repairs == 1; }));
  // The counter rises inside the action, before the success is recorded. Advancing the clock too
  // early could let the refreshed heartbeat take the later time, and the second repair would never
  // become due.
  EXPECT_TRUE(eventually([&] { return sentinel.IsHealthy(); }));
  clock.advance(61s);
  EXPECT_TRUE(eventually([&] { return repairs == 2; }));
}

TEST_F(SentinelWatch, ThresholdIsMoreThanSixtySeconds) {
  std::atomic<int> repairs{0};
  Sentinel sentinel = makeSentinel();
  sentinel.Watch([&]() -> std::optional<std::string> {
    ++repairs;
    return std::nullopt;
  });

  // Exactly 60 s is not yet stale; one millisecond more is. Only a clock that stands still between
  // calls can test this edge.
  clock.advance(60s);
  letItTick();
  EXPECT_EQ(repairs, 0);

  clock.advance(1ms);
  EXPECT_TRUE(eventually([&] { return repairs == 1; }));
}

TEST_F(SentinelWatch, RegularHeartbeatsNeverTriggerRepair) {
  std::atomic<int> repairs{0};
  Sentinel sentinel = makeSentinel();
  sentinel.Watch([&]() -> std::optional<std::string> {
    ++repairs;
    return std::nullopt;
  });

  // 590 s pass in total, but no gap exceeds 59 s, even for a tick that falls between the advance
  // and the heartbeat. The sleep leaves room for about three ticks per round.
  for (int i = 0; i < 10; ++i) {
    clock.advance(59s);
    sentinel.Heartbeat();
    std::this_thread::sleep_for(6ms);
  }

  EXPECT_EQ(repairs, 0);
  EXPECT_EQ(issueCount(), 0u);
  EXPECT_TRUE(sentinel.IsHealthy());
}

TEST_F(SentinelWatch, FailedRepairIsRetriedEachTickUntilItSucceeds) {
  std::atomic<int> attempts{0};
  std::atomic<bool> serverBack{false};
  Sentinel sentinel = makeSentinel();
  ::testing::internal::CaptureStderr();

  // Stderr capture has to be on already, since arming the watch produces the "Initializing" line
  // checked below.
  sentinel.Watch([&]() -> std::optional<std::string> {
    ++attempts;
    if (!serverBack) return std::string("invalid username or password");
    return std::nullopt;
  });
  clock.advance(61s);

  ASSERT_TRUE(eventually([&] { return attempts >= 3; }));
  EXPECT_FALSE(sentinel.IsHealthy());
  serverBack = true;
  ASSERT_TRUE(eventually([&] { return sentinel.IsHealthy(); }));
  // Once healthy, no further attempt is due, so the attempt and issue counts are settled when they
  // are compared. The successful attempt counts too: three failures and one success make four
  // issues.
  letItTick();
  const int total = attempts;
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(issueCount(), static_cast<std::size_t>(total)) << "one issue per attempt";
  EXPECT_NE(log.find("[Sentinel] Initializing health watch...\n"), std::string::npos);
  // The time varies, so only its shape is matched: date, time and a signed four-digit zone offset.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(\[Sentinel\] Detected stale connection \(Last: \d{4}-\d\d-\d\d )"
                      R"(\d\d:\d\d:\d\d [+-]\d{4}\)\. Repairing\.\.\.\n)")))
      << log;
  EXPECT_NE(log.find("[Sentinel] Repair failed: invalid username or password\n"),
            std::string::npos);
  EXPECT_NE(log.find("[Sentinel] Repair successful. Connection restored.\n"), std::string::npos);
}

TEST_F(SentinelWatch, RepeatedWatchKeepsOneTaskAndTheLatestAction) {
  std::atomic<int> staleActionCalls{0};
  std::mutex idsMu;
  std::set<std::thread::id> repairThreads;
  std::atomic<int> inFlight{0};
  std::atomic<int> maxInFlight{0};
  std::atomic<int> attempts{0};
  Sentinel sentinel = makeSentinel();

  // The fake clock has not moved yet, so none of these ten actions can become due before the last
  // Watch replaces them.
  for (int i = 0; i < 10; ++i) {
    sentinel.Watch([&]() -> std::optional<std::string> {
      ++staleActionCalls;
      return std::nullopt;
    });
  }
  sentinel.Watch([&]() -> std::optional<std::string> {
    int now = ++inFlight;
    maxInFlight = std::max(maxInFlight.load(), now);
    {
      std::lock_guard<std::mutex> lock(idsMu);
      repairThreads.insert(std::this_thread::get_id());
    }
    // Longer than the 2 ms period, so a second task would overlap with this one and raise
    // maxInFlight above 1.
    std::this_thread::sleep_for(3ms);
    --inFlight;
    ++attempts;
    // Returning an error keeps the connection stale, so attempts repeat without moving the clock
    // again.
    return std::string("still down");
  });
  clock.advance(61s);

  ASSERT_TRUE(eventually([&] { return attempts >= 8; }));
  sentinel.Disarm();
  letItTick();

  EXPECT_EQ(staleActionCalls, 0);
  EXPECT_EQ(maxInFlight, 1);
  std::lock_guard<std::mutex> lock(idsMu);
  EXPECT_EQ(repairThreads.size(), 1u);
}

TEST_F(SentinelWatch, DisarmStopsRepairUntilArmedAgain) {
  std::atomic<int> repairs{0};
  auto repair = [&]() -> std::optional<std::string> {
    ++repairs;
    return std::string("no server");
  };
  Sentinel sentinel = makeSentinel();
  sentinel.Watch(repair);
  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return repairs >= 1; }));

  sentinel.Disarm();
  letItTick();  // lets a repair that was already running return
  const int afterDisarm = repairs;
  const std::size_t issuesAfterDisarm = issueCount();
  letItTick();
  EXPECT_EQ(repairs, afterDisarm);
  EXPECT_EQ(issueCount(), issuesAfterDisarm);

  // The clock is not advanced again: arming does not count as a heartbeat, so the connection is
  // still stale and repair resumes.
  sentinel.Watch(repair);
  EXPECT_TRUE(eventually([&] { return repairs > afterDisarm; }));
}

TEST_F(SentinelWatch, ThrowingRepairCountsAsFailure) {
  std::atomic<int> attempts{0};
  Sentinel sentinel = makeSentinel();
  sentinel.Watch([&]() -> std::optional<std::string> {
    ++attempts;
    throw std::runtime_error("credential store locked");
  });
  clock.advance(61s);

  // An exception leaving a thread's function would end the process, so a second attempt shows that
  // the task caught the first and carried on.
  ASSERT_TRUE(eventually([&] { return attempts >= 2; }));
  EXPECT_FALSE(sentinel.IsHealthy());
}

}  // namespace
}  // namespace velto::sentinel
