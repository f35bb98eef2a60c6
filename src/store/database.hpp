#pragma once
// The one handle on main.db, shared by every thread of the client. Each statement runs under the
// handle's lock from bind to reset, so cached prepared statements are never used by two threads
// at once; another connection's write makes a statement wait (busy timeout) instead of failing.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velto::store {

using Bytes = std::vector<std::uint8_t>;

// A positional parameter. Text and blobs are borrowed: they must outlive the Run call.
class Param {
 public:
  struct Null {};
  Param(std::int64_t v) : value_(v) {}
  Param(int v) : value_(static_cast<std::int64_t>(v)) {}
  Param(std::string_view v) : value_(v) {}
  Param(const std::string& v) : value_(std::string_view(v)) {}
  Param(const char* v) : value_(std::string_view(v)) {}
  Param(std::span<const std::uint8_t> v) : value_(v) {}
  Param(const Bytes& v) : value_(std::span<const std::uint8_t>(v)) {}
  Param(Null) : value_(Null{}) {}

  const auto& value() const { return value_; }

 private:
  std::variant<Null, std::int64_t, std::string_view, std::span<const std::uint8_t>> value_;
};

// The current result row. NULL reads as empty text, empty bytes or 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  std::string Text(int column) const;
  Bytes Blob(int column) const;
  std::int64_t Int(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  struct OpenResult {
    std::unique_ptr<Database> db;
    std::string error;
  };

  // Opens (creating when missing) the database file at path in WAL mode. A file that is not a
  // database is an error and is left untouched.
  static OpenResult Open(const std::string& path);
  // A second connection on an existing database that can only read (SQLITE_OPEN_READONLY):
  // every write through it fails. In WAL mode it reads the last committed state while another
  // connection writes.
  static OpenResult OpenReadOnly(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one statement with its "?" parameters bound in order; onRow sees every result row.
  // The prepared statement is kept for the next call with the same text. Returns the error text,
  // empty on success.
  std::string Run(std::string_view sql, std::initializer_list<Param> params = {},
                  const std::function<void(const Row&)>& onRow = {});

  // Runs statements without parameters and without caching (schema set-up).
  std::string Exec(const char* sql);

  // Milliseconds a statement waits for another connection's lock before giving up.
  static constexpr int kBusyTimeoutMs = 10000;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3_stmt* prepared(std::string_view sql, std::string& error);

  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace velto::store
