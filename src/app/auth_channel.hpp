#pragma once
// The sign-in result of one connection: a queue of capacity one. Posting never waits; a second
// result while one is waiting is dropped.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace velto::app {

class AuthChannel {
 public:
  void post(bool ok) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_.has_value()) return;
      value_ = ok;
    }
    cv_.notify_all();
  }

  // The posted result, or nothing after the timeout.
  std::optional<bool> wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value(); });
    std::optional<bool> v = value_;
    value_.reset();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

}  // namespace velto::app
