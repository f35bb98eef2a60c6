#include "net/detail/io_pool.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/log.hpp"

namespace velto::net::detail {

namespace {

thread_local bool tlsPoolThread = false;

constexpr std::size_t kMaxThreads = 64;

class Pool {
 public:
  Pool() : ctx_(new asio::io_context), guard_(asio::make_work_guard(*ctx_)) {
    // OpenSSL frees its tables at exit. Initialised here, before this pool's own destructor is
    // registered, its clean-up runs after the destructor has joined the threads, never while a
    // handshake or a certificate load is still running on one of them.
    OPENSSL_init_ssl(0, nullptr);
    std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) addThreadLocked();
  }

  // Stops handler execution before later-destroyed statics go away. The io_context itself is
  // left alive so that a connection outliving the pool can still post to it harmlessly.
  ~Pool() {
    ctx_->stop();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        // The process is exiting from this very thread: it cannot join itself, and it ends with
        // the process a moment later. Its handle is kept rather than destroyed while joinable.
        static auto* exiting = new std::vector<std::thread>;
        exiting->push_back(std::move(t));
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  asio::io_context& ctx() { return *ctx_; }

  bool enterBlocking() {
    if (!tlsPoolThread) return false;
    std::lock_guard lock(mu_);
    ++blocked_;
    if (blocked_ >= threads_.size() && threads_.size() < kMaxThreads) addThreadLocked();
    return true;
  }

  void leaveBlocking() {
    std::lock_guard lock(mu_);
    --blocked_;
  }

 private:
  void addThreadLocked() {
    threads_.emplace_back([ctx = ctx_] {
      tlsPoolThread = true;
      // A handler that throws is a bug, but it must not take the whole transport down.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          velto::Logf("net: io handler threw: %s", e.what());
        }
      }
    });
  }

  asio::io_context* ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::size_t blocked_ = 0;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

asio::io_context& IoContext() {
  return pool().ctx();
}

BlockingScope::BlockingScope() : counted_(pool().enterBlocking()) {}

BlockingScope::~BlockingScope() {
  if (counted_) pool().leaveBlocking();
}

}  // namespace velto::net::detail
