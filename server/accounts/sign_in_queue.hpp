#pragma once
// Sign-ins waiting for their password check. A newcomer that the queue would keep longer than
// the clients wait for an answer is told instead when to come back: each one deferred gets its
// own later slot, so a crowd that arrives at once comes back spread out instead of all together.
// The pace of the queue is learnt from the checks themselves: checks that run side by side share
// the machine's memory bandwidth, so each takes longer the more run at once. Thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>

namespace velto::server {

class SignInQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMaxHint = std::chrono::seconds(30);

  // `checkers`: how many checks run at once; `maxWait`: the longest a newcomer is queued for;
  // `firstCheck`: the time between two answers until it has been seen (the cost of one check
  // alone: the guess that errs on the side of queuing fewer).
  SignInQueue(int checkers, Clock::duration maxWait, Clock::duration firstCheck);

  // Zero when the sign-in is queued (Done must follow); otherwise how long to wait before
  // trying again.
  Clock::duration Admit(Clock::time_point now = Clock::now());
  // A queued sign-in has been answered; `took` is the time its work took on its checker, zero
  // when it never ran.
  void Done(Clock::duration took);
  // What a newcomer would wait now.
  Clock::duration ExpectedWait();
  std::size_t Waiting();

 private:
  int checkers_;
  Clock::duration maxWait_;
  std::mutex mu_;
  Clock::duration slot_;  // between two answers while every checker is busy
  std::size_t waiting_ = 0;
  bool learned_ = false;  // a pace has been seen
  Clock::time_point nextSlot_{};
};

}  // namespace velto::server
