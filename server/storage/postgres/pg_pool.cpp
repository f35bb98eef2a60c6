/*
 * Lends connections under one mutex that guards the idle list and the count of open ones. Borrow
 * takes an idle connection, opens a new one below the limit, or waits; the lease's destructor
 * returns it through giveBack, which wakes a waiter. The pool must outlive its leases, which point
 * back to it.
 */
#include "server/storage/postgres/pg_pool.hpp"

#include "common/log.hpp"

namespace velto::server {

PgPool::PgPool(std::string url, std::size_t maxConnections, std::chrono::milliseconds waitLimit)
    : url_(std::move(url)), max_(maxConnections < 1 ? 1 : maxConnections), waitLimit_(waitLimit) {}

bool PgPool::Start(std::string& error) {
  auto conn = PgConnection::Open(url_, error);
  if (!conn) return false;
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(conn));
  // Sets the count outright, so call this once, before any Borrow.
  open_ = 1;
  return true;
}

PgPool::Lease PgPool::Borrow() {
  std::unique_ptr<PgConnection> conn;
  {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + waitLimit_;
    while (idle_.empty() && open_ >= max_) {
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= max_) {
        // logUnreachable takes the same non-recursive mutex, so it must be released first.
        lock.unlock();
        logUnreachable("every connection stayed busy");
        return {};
      }
    }
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // reserve the slot; connect without holding the lock
    }
  }
  std::string error;
  if (!conn) {
    conn = PgConnection::Open(url_, error);
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        // Gives the reserved slot back; otherwise each failed connect would shrink the pool for
        // good.
        --open_;
      }
      freed_.notify_one();
      logUnreachable(error);
      return {};
    }
  } else if (!conn->Healthy() && !conn->Reset()) {
    error = conn->LastError();
    // Even a broken connection returns to the idle list, which keeps open_ correct.
    giveBack(std::move(conn));
    logUnreachable(error);
    return {};
  }
  return Lease(this, std::move(conn));
}

void PgPool::giveBack(std::unique_ptr<PgConnection> conn) {
  // A statement that failed because the link broke shows here.
  bool healthy = conn->Healthy();
  if (!healthy) logUnreachable(conn->LastError());
  reachable_ = healthy;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

void PgPool::logUnreachable(const std::string& why) {
  reachable_ = false;
  std::lock_guard lock(mu_);
  // Once a second at most: every request fails the same way while the server is away.
  auto now = std::chrono::steady_clock::now();
  if (now - lastLog_ < std::chrono::seconds(1)) return;
  lastLog_ = now;
  Logf("[DB] PostgreSQL unavailable: %s", why.c_str());
}

}  // namespace velto::server
