/*
 * Runs posted functions on threads that start only when needed. A function is queued under mu_,
 * taken out by workerLoop() and run with the lock released, so tasks may post more work. The same
 * mutex guards the worker list and idle count; workCv_ wakes idle workers, waitCv_ wakes tasks
 * sleeping in waitFor().
 */
#include "core/executor.hpp"

#include "common/log.hpp"

namespace velto::app {

namespace {
thread_local const Executor* tlsOwner = nullptr;
}

Executor::Executor(std::size_t maxWorkers) : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers) {}

Executor::~Executor() {
  stop();
}

bool Executor::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(fn));
  // A notified worker still counts as idle until it wakes, so idle_ is compared with the queue
  // length, not with zero. With one idle worker and two queued tasks, 1 < 2 starts a second
  // thread.
  if (idle_ < queue_.size() && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { workerLoop(); });
  } else {
    workCv_.notify_one();
  }
  return true;
}

void Executor::workerLoop() {
  tlsOwner = this;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    workCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      Logf("background task failed: %s", e.what());
    }
    fn = nullptr;  // its captures go before the next wait
    lock.lock();
  }
}

void Executor::stop() {
  std::vector<std::thread> workers;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  workCv_.notify_all();
  waitCv_.notify_all();
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  // Dropped tasks release their captures here, outside the lock.
}

bool Executor::stopping() const {
  return stopping_.load();
}

bool Executor::inWorker() const {
  return tlsOwner == this;
}

bool Executor::waitFor(std::chrono::steady_clock::duration d, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  waitCv_.wait_for(lock, d, [&] { return stopping_ || done(); });
  return !stopping_ && done();
}

// Passing through the lock first means a waiter that has just found done() false is already asleep
// when the notify comes, so it can't miss it.
void Executor::wake() {
  { std::lock_guard<std::mutex> lock(mu_); }
  waitCv_.notify_all();
}

}  // namespace velto::app
