// The sign-in queue's own arithmetic: how many it takes, when it sends the rest, and how it
// learns its pace.
#include "server/accounts/sign_in_queue.hpp"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

using namespace std::chrono_literals;
using Clock = SignInQueue::Clock;

TEST(SignInQueue, TakesAQueuesWorthThenSendsTheRestToLaterSlotsEachFurtherOn) {
  // One checker, 100 ms a check, at most a second of waiting: eleven are taken (the last waits
  // for ten before it).
  SignInQueue q(1, 1s, 100ms);
  auto now = Clock::now();
  for (int i = 0; i < 11; ++i) ASSERT_EQ(q.Admit(now), Clock::duration::zero()) << i;
  EXPECT_EQ(q.Waiting(), 11u);
  Clock::duration last{};
  for (int i = 0; i < 20; ++i) {
    auto wait = q.Admit(now);
    ASSERT_GE(wait, 1s) << i;
    // Before the pace is known nobody is sent off for long.
    ASSERT_LE(wait, 2s) << i;
    ASSERT_GE(wait, last) << i;
    last = wait;
  }
  EXPECT_EQ(q.Waiting(), 11u) << "those sent away are not queued";
}

TEST(SignInQueue, LearnsThePaceFromChecksWhileEveryCheckerIsBusy) {
  // Four checkers, a first guess of 10 ms a check that is far too hopeful: checks side by side
  // take 400 ms each.
  SignInQueue q(4, 1s, 10ms);
  auto now = Clock::now();
  int taken = 0;
  while (q.Admit(now) == Clock::duration::zero()) ++taken;
  EXPECT_EQ(taken, 101);  // 100 x 10 ms fit in a second
  for (int i = 0; i < 50; ++i) q.Done(400ms);
  // 100 ms between answers now: what waits drains in about five seconds, so a newcomer is
  // sent that far off, and now that the pace is known, further than a queue's worth.
  EXPECT_NEAR(std::chrono::duration<double>(q.ExpectedWait()).count(), 5.1, 0.3);
  auto wait = q.Admit(Clock::now());
  EXPECT_GE(wait, 4s);
  EXPECT_LE(wait, SignInQueue::kMaxHint);
}

TEST(SignInQueue, AnIdleQueueLearnsNothingAndTakesEveryone) {
  SignInQueue q(4, 1s, 100ms);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(q.Admit(), Clock::duration::zero());
    q.Done(5s);  // one check alone, however slow, says nothing of the queue's pace
  }
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.ExpectedWait(), Clock::duration::zero());
}

}  // namespace
}  // namespace velto::server
