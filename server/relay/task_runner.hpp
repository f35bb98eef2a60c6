#pragma once
// Where work that may block runs (storage, password hashing, mail), away from the threads that
// relay frames.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::server {

class TaskRunner {
 public:
  static constexpr std::size_t kAnyLane = static_cast<std::size_t>(-1);
  virtual ~TaskRunner() = default;
  // False when the task was not taken (the runner is full or stopping). `bytes` is roughly what
  // the task holds on to (the frame it carries), counted against the runner's byte bound. Tasks
  // given the same `lane` run one at a time in the order they were given.
  virtual bool Run(std::function<void()> task, std::size_t bytes = 0,
                   std::size_t lane = kAnyLane) = 0;
};

// Runs each task on the caller's thread (tests, fuzzing).
class InlineRunner final : public TaskRunner {
 public:
  bool Run(std::function<void()> task, std::size_t = 0, std::size_t = kAnyLane) override {
    task();
    return true;
  }
};

// A fixed set of threads draining a queue bounded in tasks and in bytes.
class WorkerPool final : public TaskRunner {
 public:
  WorkerPool(int threads, std::size_t maxQueued, std::size_t maxQueuedBytes = 64 * 1024 * 1024);
  ~WorkerPool() override;
  bool Run(std::function<void()> task, std::size_t bytes = 0, std::size_t lane = kAnyLane) override;
  // Finishes the queued tasks, then joins the threads.
  void Stop();

 private:
  struct Task {
    std::function<void()> run;
    std::size_t bytes;
  };
  void work(std::size_t index);

  std::size_t maxQueued_;
  std::size_t maxQueuedBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;               // any thread
  std::vector<std::deque<Task>> lanes_;  // one per thread
  std::size_t queued_ = 0;
  std::size_t queuedBytes_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velto::server
