#pragma once
// Runs an action (typically aborting a stream) when a step takes too long; disarmed when it
// goes out of scope first, even if the timer has already fired but its handler not yet run.
#include <chrono>
#include <functional>
#include <memory>

#include "mesh/asio_types.hpp"

namespace velto::p2p {

class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration after,
           std::function<void()> onExpiry)
      : timer_(std::make_shared<asio::steady_timer>(ex, after)),
        armed_(std::make_shared<bool>(true)) {
    timer_->async_wait([timer = timer_, armed = armed_, expired = expired_,
                        onExpiry = std::move(onExpiry)](boost::system::error_code ec) {
      if (ec || !*armed) return;
      *expired = true;
      onExpiry();
    });
  }
  ~Deadline() {
    *armed_ = false;
    timer_->cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> armed_;
  std::shared_ptr<bool> expired_ = std::make_shared<bool>(false);
};

}  // namespace velto::p2p
