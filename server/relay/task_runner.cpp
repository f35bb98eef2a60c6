/*
 * Runs tasks on a fixed set of threads, fed by one shared queue and one private lane per thread.
 * Run adds a task under the mutex or refuses it at the bounds; a worker takes from its own lane
 * before the shared queue. Stop lets the workers empty both before it joins them.
 */
#include "server/relay/task_runner.hpp"

#include <exception>

#include "common/log.hpp"

namespace velto::server {

WorkerPool::WorkerPool(int threads, std::size_t maxQueued, std::size_t maxQueuedBytes)
    : maxQueued_(maxQueued), maxQueuedBytes_(maxQueuedBytes) {
  if (threads < 1) threads = 1;
  // Sized before any thread starts, since each worker keeps a reference to its element.
  lanes_.resize(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < lanes_.size(); ++i) threads_.emplace_back([this, i] { work(i); });
}

WorkerPool::~WorkerPool() {
  Stop();
}

bool WorkerPool::Run(std::function<void()> task, std::size_t bytes, std::size_t lane) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queued_ >= maxQueued_) return false;
    // One task always fits, however big, so that a large frame is not refused on an idle pool.
    if (queued_ > 0 && queuedBytes_ + bytes > maxQueuedBytes_) return false;
    queuedBytes_ += bytes;
    ++queued_;
    // With 4 threads, lanes 1 and 5 both land on thread 1 and share its order.
    if (lane == kAnyLane)
      tasks_.push_back(Task{std::move(task), bytes});
    else
      lanes_[lane % lanes_.size()].push_back(Task{std::move(task), bytes});
  }
  // A lane's task can only be taken by its own thread, which notify_one might not wake.
  if (lane == kAnyLane)
    cv_.notify_one();
  else
    cv_.notify_all();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::work(std::size_t index) {
  auto& lane = lanes_[index];
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !lane.empty() || !tasks_.empty(); });
      auto& from = !lane.empty() ? lane : tasks_;
      // Nothing to take means the pool is stopping and this thread's work is done.
      if (from.empty()) return;
      task = std::move(from.front());
      from.pop_front();
      // The bounds count waiting tasks, not running ones.
      --queued_;
      queuedBytes_ -= task.bytes;
    }
    try {
      task.run();
    } catch (const std::exception& e) {
      Logf("[Vuruz] a background task failed: %s", e.what());
    } catch (...) {
      Logf("[Vuruz] a background task failed");
    }
  }
}

}  // namespace velto::server
