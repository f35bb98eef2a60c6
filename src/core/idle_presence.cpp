/*
 * Turns user inactivity into presence announcements. Other threads record activity and status in
 * PresenceState under its mutex; the loop's own thread calls step() once per period and passes on
 * any text it returns. The state must outlive the loop, which holds it by reference and joins its
 * thread on destruction.
 */
#include "core/idle_presence.hpp"

namespace velto::app {

void PresenceState::touch(Clock::time_point when) {
  std::lock_guard<std::mutex> lock(mu_);
  lastActivity_ = when;
}

PresenceState::Clock::time_point PresenceState::lastActivity() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastActivity_;
}

void PresenceState::setStatus(std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = std::move(status);
}

std::string PresenceState::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool PresenceState::isAway() const {
  std::lock_guard<std::mutex> lock(mu_);
  return isAway_;
}

std::optional<std::string> PresenceState::step(Clock::time_point now,
                                               std::chrono::seconds idleLimit) {
  std::lock_guard<std::mutex> lock(mu_);
  auto idle = now - lastActivity_;
  // Only "Online" turns into "Away", so a chosen "Do Not Disturb" stays. With a 300 s limit, 301
  // idle seconds return "Away" once; isAway_ then keeps later checks quiet until activity brings
  // the idle time below 300.
  if (idle > idleLimit && !isAway_ && status_ == "Online") {
    isAway_ = true;
    return std::string("Away");
  }
  if (idle < idleLimit && isAway_) {
    isAway_ = false;
    return std::string("Online");
  }
  return std::nullopt;
}

IdlePresenceLoop::IdlePresenceLoop(PresenceState& state, Announce announce,
                                   std::chrono::milliseconds period, std::chrono::seconds idleLimit)
    : state_(state),
      announce_(std::move(announce)),
      period_(period),
      idleLimit_(idleLimit),
      thread_([this] { run(); }) {}

IdlePresenceLoop::~IdlePresenceLoop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join waits for an announcement in progress, so the loop must not be destroyed from inside
  // its own announce callback.
  thread_.join();
}

void IdlePresenceLoop::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    // Released so that the destructor can set stopping_ while a slow announcement runs.
    lock.unlock();
    if (auto presence = state_.step(PresenceState::Clock::now(), idleLimit_)) announce_(*presence);
    lock.lock();
  }
}

}  // namespace velto::app
