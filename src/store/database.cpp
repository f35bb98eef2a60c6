/*
 * Wraps one SQLite connection, turning failures into error texts instead of exceptions of its own.
 * Run takes the lock, fetches or prepares the statement, binds the parameters, steps through the
 * rows and resets the statement on the way out. Exec shares the lock but bypasses the cache. The
 * cached statements belong to the connection and live until the destructor.
 */
#include "store/database.hpp"

#include <sqlite3.h>

namespace velto::store {

namespace {

// sqlite3_bind_text/blob with a null pointer binds SQL NULL; empty values must stay empty.
const char kEmpty[1] = {0};

// The visitor has one overload per alternative of Param's variant, so a new alternative needs an
// overload here to compile. Returns SQLite's result code.
int bindOne(sqlite3_stmt* stmt, int index, const Param& param) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(Param::Null) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(std::string_view v) const {
      const char* data = v.data() != nullptr ? v.data() : kEmpty;
      // SQLITE_STATIC makes SQLite keep the pointer without copying, which is why the caller's
      // text must outlive the statement's run.
      return sqlite3_bind_text64(stmt, index, data, v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    int operator()(std::span<const std::uint8_t> v) const {
      const void* data = v.data() != nullptr ? static_cast<const void*>(v.data()) : kEmpty;
      return sqlite3_bind_blob64(stmt, index, data, v.size(), SQLITE_STATIC);
    }
  };
  return std::visit(Binder{stmt, index}, param.value());
}

// Leaves the statement ready for its next use and ends its read snapshot.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    // Clearing is a separate step because a reset keeps the bindings, and these point into memory
    // the caller may free after Run.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

std::string Row::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // The byte count is read after sqlite3_column_text, which may convert the value and change its
  // size. Using it also keeps text with embedded zero bytes whole.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Bytes Row::Blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  // SQLite returns null for a zero-length blob as well as for NULL, so both read as empty; IsNull
  // tells them apart.
  if (data == nullptr) return {};
  return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

std::int64_t Row::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Row::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Database::OpenResult Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed. The
    // message is copied first because closing frees it.
    std::string error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return {nullptr, "open " + path + ": " + error};
  }
  // From here the Database owns the handle, so the early return below closes it too.
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // WAL lets readers go on while another thread writes. This is also the first read of the
  // file, so a file that is not a database fails here, before anything is written to it.
  if (std::string error = db->Exec("PRAGMA journal_mode=WAL"); !error.empty()) {
    return {nullptr, "open " + path + ": " + error};
  }
  return {std::move(db), {}};
}

Database::OpenResult Database::OpenReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return {nullptr, "open " + path + " to read: " + error};
  }
  std::unique_ptr<Database> db(new Database(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // The first read: a file that is not a database (or not there) fails here.
  if (std::string error = db->Exec("SELECT count(*) FROM sqlite_schema"); !error.empty())
    return {nullptr, "open " + path + " to read: " + error};
  return {std::move(db), {}};
}

Database::~Database() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Expects mu_ to be held, since it reads and changes the cache. The key is the exact SQL text, so
// a difference in spacing makes a second entry. A failed prepare is not cached.
sqlite3_stmt* Database::prepared(std::string_view sql, std::string& error) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK || stmt == nullptr) {
    error = sqlite3_errmsg(db_);
    // SQL holding only blanks or a comment prepares with SQLITE_OK but gives no statement, so
    // SQLite has no error text for it.
    if (error.empty() || rc == SQLITE_OK) error = "empty statement";
    sqlite3_finalize(stmt);
    return nullptr;
  }
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

std::string Database::Run(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<void(const Row&)>& onRow) {
  // Held while onRow runs too, and the mutex is not recursive: a callback that calls Run or Exec
  // on this handle would deadlock.
  std::lock_guard<std::mutex> lock(mu_);
  std::string error;
  sqlite3_stmt* stmt = prepared(sql, error);
  if (stmt == nullptr) return error;
  // Declared after the lock, so it is destroyed first and the reset happens while the lock is
  // still held.
  ResetOnExit reset{stmt};
  // SQLite treats unbound parameters as NULL, so a short list would otherwise run with missing
  // values.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
    return "statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
           " parameters, got " + std::to_string(params.size());
  }
  // SQLite numbers parameters from 1, while the columns read through Row start at 0.
  int index = 1;
  for (const Param& param : params) {
    if (bindOne(stmt, index++, param) != SQLITE_OK) return sqlite3_errmsg(db_);
  }
  Row row(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    // The message is copied into the returned string before the reset runs. Rows already passed to
    // onRow are not taken back.
    if (rc != SQLITE_ROW) return sqlite3_errmsg(db_);
    if (onRow) onRow(row);
  }
}

std::string Database::Exec(const char* sql) {
  std::lock_guard<std::mutex> lock(mu_);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  std::string error;
  if (rc != SQLITE_OK) error = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return error;
}

}  // namespace velto::store
