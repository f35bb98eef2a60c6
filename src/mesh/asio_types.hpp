#pragma once
// Asio names the mesh uses, and a wake-up signal for coroutines on one executor.
#include "asio/asio.hpp"

namespace velto::p2p {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// Coroutines wait on it until a condition they re-check holds; Notify wakes every waiter. All
// use is on one executor, so a notify can never fall between the check and the wait.
class AsyncSignal {
 public:
  explicit AsyncSignal(asio::any_io_executor ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  Task<> Wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace velto::p2p
