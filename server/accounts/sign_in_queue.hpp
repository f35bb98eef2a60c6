#pragma once
// Sign-ins waiting for their password check. A newcomer that the queue would keep longer than
// the clients wait for an answer is told instead when to come back: each one deferred gets its
// own later slot, so a crowd that arrives at once comes back spread out instead of all together.
// The time one check takes is learnt from the checks done. Thread-safe.
#include <chrono>
#include <cstddef>
#include <mutex>

namespace velto::server {

class SignInQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `checkers`: how many checks run at once; `maxWait`: the longest a newcomer is queued for;
  // `firstCheck`: what one check is taken to cost until some have been timed.
  SignInQueue(int checkers, Clock::duration maxWait, Clock::duration firstCheck);

  // Zero when the sign-in is queued (Done must follow); otherwise how long to wait before
  // trying again.
  Clock::duration Admit(Clock::time_point now = Clock::now());
  // A queued sign-in has been answered (or dropped); `took` is its check's time, zero if none.
  void Done(Clock::duration took);
  // What a newcomer would wait now.
  Clock::duration ExpectedWait();
  std::size_t Waiting();

 private:
  Clock::duration perSlotLocked() const;

  int checkers_;
  Clock::duration maxWait_;
  std::mutex mu_;
  double meanSeconds_;
  std::size_t waiting_ = 0;
  Clock::time_point nextSlot_{};
};

}  // namespace velto::server
