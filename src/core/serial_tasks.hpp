#pragma once
// Tasks that must run one after another and in order, off the UI thread: the windows' writes to
// main.db (a send's row, then its envelope; a retry; a setting). Each runs on the executor,
// never two at once. What had not started when the executor stopped waits for runLeft, so a
// write asked for just before quitting is not lost.
#include <deque>
#include <functional>
#include <mutex>

namespace velto::app {

class Executor;

class SerialTasks {
 public:
  explicit SerialTasks(Executor& executor) : executor_(executor) {}
  SerialTasks(const SerialTasks&) = delete;
  SerialTasks& operator=(const SerialTasks&) = delete;

  // Any thread.
  void post(std::function<void()> fn);
  // Once the executor has stopped (no drain runs any more): runs what is still queued, in order,
  // on the calling thread.
  void runLeft();

 private:
  void drain();

  Executor& executor_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // under mu_
  bool running_ = false;                     // under mu_: a drain is posted or running
};

}  // namespace velto::app
