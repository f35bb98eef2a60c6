#pragma once
// The sign-in result of one connection: a queue of capacity one. Posting never waits; a second
// result while one is waiting is dropped. Closing (the connection ended) wakes the wait at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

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

  // A refusal that says when the server expects to take the sign-in.
  void postRetryAfter(std::chrono::seconds after) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_.has_value()) return;
      value_ = false;
      retryAfter_ = after;
    }
    cv_.notify_all();
  }

  // The sign-in ticket a successful result carried (a secret: never logged); set before posting.
  void setTicket(std::string ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    ticket_ = std::move(ticket);
  }
  std::string ticket() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ticket_;
  }

  // The wait the last refusal asked for; zero when it asked for none.
  std::chrono::seconds retryAfter() const {
    std::lock_guard<std::mutex> lock(mu_);
    return retryAfter_;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // The posted result, or nothing after the timeout or once closed.
  std::optional<bool> wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return value_.has_value() || closed_; });
    std::optional<bool> v = value_;
    value_.reset();
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
  std::chrono::seconds retryAfter_{0};
  std::string ticket_;
  bool closed_ = false;
};

}  // namespace velto::app
