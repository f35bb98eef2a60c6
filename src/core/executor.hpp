#pragma once
// The client's one pool for background work (sign-in, reconnection, sends that may wait, the
// mesh fallback, audits and lookups). Tasks run in the order they were posted on whichever
// worker is free; a task that finds every worker busy gets a new one, up to a cap, so a task
// that waits for seconds (a dial, a lookup) never holds up a short one. Stop() ends the pool:
// tasks not yet started are dropped, running ones are waited for, every worker is joined.
// Waits inside tasks use waitFor so that they end early when the pool stops.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::app {

class Executor {
 public:
  explicit Executor(std::size_t maxWorkers = 32);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn; false (fn dropped) once the pool is stopping.
  bool post(std::function<void()> fn);

  // Drops queued tasks, wakes every waitFor, waits for running tasks and joins the workers.
  // Safe to call more than once; must not be called from one of the pool's own tasks.
  void stop();

  bool stopping() const;
  // True when the calling thread is one of this pool's workers.
  bool inWorker() const;

  // Sleeps up to d, or until the pool stops or wake() is called and done() holds; returns
  // done() (false when the pool stopped first). done() runs under the pool's lock: it may read
  // atomics and call stopping(), nothing that locks.
  bool waitFor(std::chrono::steady_clock::duration d, const std::function<bool()>& done);
  // Re-checks the conditions of every waitFor.
  void wake();

 private:
  void workerLoop();

  const std::size_t maxWorkers_;
  mutable std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable waitCv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace velto::app
