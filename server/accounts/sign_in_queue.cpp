#include "server/accounts/sign_in_queue.hpp"

#include <algorithm>

namespace velto::server {

namespace {
using Seconds = std::chrono::duration<double>;
}

SignInQueue::SignInQueue(int checkers, Clock::duration maxWait, Clock::duration firstCheck)
    : checkers_(std::max(1, checkers)),
      maxWait_(maxWait),
      meanSeconds_(std::max(1e-4, Seconds(firstCheck).count())) {}

SignInQueue::Clock::duration SignInQueue::perSlotLocked() const {
  return std::chrono::duration_cast<Clock::duration>(Seconds(meanSeconds_ / checkers_));
}

SignInQueue::Clock::duration SignInQueue::Admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto slot = perSlotLocked();
  auto drain = slot * static_cast<long>(waiting_);
  if (drain <= maxWait_) {
    ++waiting_;
    return Clock::duration::zero();
  }
  // After everything queued and everyone already sent away, one slot further on.
  auto at = std::max(nextSlot_, now + drain);
  nextSlot_ = at + slot;
  return std::max<Clock::duration>(at - now, std::chrono::seconds(1));
}

void SignInQueue::Done(Clock::duration took) {
  std::lock_guard lock(mu_);
  if (waiting_ > 0) --waiting_;
  if (took <= Clock::duration::zero()) return;
  // A running mean over the last few dozen checks: slow enough to ride out one odd check, quick
  // enough to follow a machine that got busier.
  meanSeconds_ += (Seconds(took).count() - meanSeconds_) / 32;
}

SignInQueue::Clock::duration SignInQueue::ExpectedWait() {
  std::lock_guard lock(mu_);
  return perSlotLocked() * static_cast<long>(waiting_);
}

std::size_t SignInQueue::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace velto::server
