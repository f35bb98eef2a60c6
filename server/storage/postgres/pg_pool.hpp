#pragma once
// A bounded pool of PostgreSQL connections shared by the threads that call the store. A caller
// borrows one connection for one operation (or one transaction) and hands it back on scope exit.
// A connection that broke (the server restarted, the network dropped) is re-established when it
// is next borrowed, so requests fail while the server is away and work again once it is back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/postgres/pg_connection.hpp"

namespace velto::server {

class PgPool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    ~Lease() {
      if (pool_ && conn_) pool_->giveBack(std::move(conn_));
    }
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    explicit operator bool() const { return conn_ != nullptr; }
    PgConnection* operator->() const { return conn_.get(); }
    PgConnection& operator*() const { return *conn_; }

   private:
    PgPool* pool_ = nullptr;
    std::unique_ptr<PgConnection> conn_;
  };

  PgPool(std::string url, std::size_t maxConnections, std::chrono::milliseconds waitLimit);
  // Opens the first connection so that a wrong address or password shows at start-up.
  bool Start(std::string& error);

  // A healthy connection, or an empty lease (logged) when the server cannot be reached or every
  // connection stays busy past the wait limit.
  Lease Borrow();
  // False after a connection could not be made or broke, until one works again.
  bool Reachable() const { return reachable_.load(); }

 private:
  void giveBack(std::unique_ptr<PgConnection> conn);
  void logUnreachable(const std::string& why);

  std::string url_;
  std::size_t max_;
  std::chrono::milliseconds waitLimit_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;  // idle plus lent
  std::chrono::steady_clock::time_point lastLog_{};
  std::atomic<bool> reachable_{true};
};

}  // namespace velto::server
