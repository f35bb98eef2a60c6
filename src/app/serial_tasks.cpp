/*
 * Runs posted functions one at a time and in order on a shared executor: the first post starts a
 * drain task, later ones join its queue, and the drain ends once the queue is empty.
 */
#include "app/serial_tasks.hpp"

#include "app/executor.hpp"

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
    queue_.clear();
    running_ = false;
  }
}

void SerialTasks::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty() || executor_.stopping()) {
        queue_.clear();
        running_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so the function may itself post.
    next();
  }
}

}  // namespace velto::app
