#pragma once
// The process's one io_context for the network transport, run on a small pool of threads that
// starts on first use. Internal to src/net: nothing outside includes Asio.
#include <chrono>
#include <future>

#include "asio/asio.hpp"

namespace velto::net::detail {

asio::io_context& IoContext();

// Marks a thread that is about to block on network work. When the calling thread is one of
// the pool's own (a frame callback that writes, say) and every pool thread would then be
// blocked, the pool grows by one so the work it waits for can still run.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  bool counted_;
};

// Waits for a future with the pool's growth guard; false when the time ran out.
template <class T, class Rep, class Period>
bool WaitFor(std::future<T>& f, std::chrono::duration<Rep, Period> timeout) {
  BlockingScope scope;
  return f.wait_for(timeout) == std::future_status::ready;
}

}  // namespace velto::net::detail
