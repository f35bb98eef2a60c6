#pragma once
// Where slow work (password hashing, mail) runs, away from the threads that relay frames.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::server {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // False when the task was not taken (the runner is full or stopping).
  virtual bool Run(std::function<void()> task) = 0;
};

// Runs each task on the caller's thread (tests, fuzzing).
class InlineRunner final : public TaskRunner {
 public:
  bool Run(std::function<void()> task) override {
    task();
    return true;
  }
};

// A fixed set of threads draining a bounded queue.
class WorkerPool final : public TaskRunner {
 public:
  WorkerPool(int threads, std::size_t maxQueued);
  ~WorkerPool() override;
  bool Run(std::function<void()> task) override;
  // Finishes the queued tasks, then joins the threads.
  void Stop();

 private:
  void work();

  std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velto::server
