#pragma once
// The mesh's own event loop: one io_context run by one thread that is joined on Stop or
// destruction, so no mesh work outlives its owner.
#include <future>
#include <thread>

#include "mesh/asio_types.hpp"

namespace velto::p2p {

class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `task` on the loop and waits for its result (rethrowing what it threw). Never call
  // it from the loop's own thread.
  template <typename T>
  T Run(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  template <typename F>
  auto Call(F f) {
    return asio::post(io_, asio::use_future(std::move(f))).get();
  }

  void Stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace velto::p2p
