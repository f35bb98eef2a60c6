#include "server/accounts/sign_in_queue.hpp"

#include <algorithm>

namespace velto::server {

SignInQueue::SignInQueue(int checkers, Clock::duration maxWait, Clock::duration firstCheck)
    : checkers_(std::max(1, checkers)),
      maxWait_(maxWait),
      slot_(std::max<Clock::duration>(firstCheck, std::chrono::microseconds(100))) {}

SignInQueue::Clock::duration SignInQueue::Admit(Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto drain = slot_ * static_cast<long>(waiting_);
  if (drain <= maxWait_) {
    ++waiting_;
    return Clock::duration::zero();
  }
  // After everything queued and everyone already sent away, one slot further on; a client sent
  // far off is asked again within kMaxHint, when the pace is better known.
  auto at = std::max(nextSlot_, now + drain);
  nextSlot_ = at + slot_;
  // Until the pace has been seen, the first guess may be far off: nobody is sent away for
  // longer than a queue's worth, and comes back to a better slot.
  auto longest = learned_ ? kMaxHint : std::max<Clock::duration>(maxWait_, std::chrono::seconds(2));
  return std::clamp<Clock::duration>(at - now, std::chrono::seconds(1), longest);
}

void SignInQueue::Done(Clock::duration took) {
  std::lock_guard lock(mu_);
  // Only while every checker is busy does a check's time over the checkers give the pace.
  bool backlogged = waiting_ >= static_cast<std::size_t>(checkers_);
  if (waiting_ > 0) --waiting_;
  if (!backlogged || took <= Clock::duration::zero()) return;
  // A running mean over the last few checks: quick to learn the pace of a sudden crowd. The
  // slots not yet given out move with it.
  auto before = slot_;
  // The first pace seen replaces the guess outright.
  slot_ = learned_ ? slot_ + (took / checkers_ - slot_) / 8 : took / checkers_;
  learned_ = true;
  slot_ = std::max<Clock::duration>(slot_, std::chrono::microseconds(100));
  auto now = Clock::now();
  if (nextSlot_ > now)
    nextSlot_ = now + std::chrono::duration_cast<Clock::duration>((nextSlot_ - now) * 1.0 *
                                                                  slot_.count() / before.count());
}

SignInQueue::Clock::duration SignInQueue::ExpectedWait() {
  std::lock_guard lock(mu_);
  return slot_ * static_cast<long>(waiting_);
}

std::size_t SignInQueue::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace velto::server
