/*
 * Runs posted tasks in order through a single drain. running_ is cleared under the same lock that
 * finds the queue empty, so a task posted just afterwards starts a new drain instead of being left
 * waiting.
 */
#include "core/serial_tasks.hpp"

#include "core/executor.hpp"

namespace velto::app {

void SerialTasks::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    if (running_) return;
    running_ = true;
  }
  if (!executor_.post([this] { drain(); })) {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;  // kept for runLeft
  }
}

void SerialTasks::runLeft() {
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left.swap(queue_);
    running_ = false;
  }
  for (auto& fn : left) fn();
}

void SerialTasks::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A stopping pool leaves the rest to runLeft.
      if (queue_.empty() || executor_.stopping()) {
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so a task may post another, which this drain then picks up.
    next();
  }
}

}  // namespace velto::app
