#pragma once
// One libpq connection with its prepared statements. Statements are prepared on first use under
// a name of their own and prepared again after the connection was re-established.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

namespace velto::server {

// One statement parameter: text, or bytes sent in binary form; absent is SQL NULL.
struct PgParam {
  std::optional<std::string> value;
  bool binary = false;

  static PgParam Text(std::string_view v) { return {std::string(v), false}; }
  static PgParam Int(std::int64_t v) { return {std::to_string(v), false}; }
  static PgParam Bytes(const std::vector<std::uint8_t>& v) {
    return {std::string(v.begin(), v.end()), true};
  }
  static PgParam Bool(bool v) { return {v ? "t" : "f", false}; }
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r);
  ~PgResult();
  PgResult(PgResult&& other) noexcept;
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  // True when the statement ran (with or without rows).
  bool ok() const;
  int rows() const;
  bool null(int row, int col) const;
  std::string str(int row, int col) const;
  std::int64_t i64(int row, int col) const;
  bool boolean(int row, int col) const;
  std::vector<std::uint8_t> bytes(int row, int col) const;
  // Rows changed by INSERT, UPDATE or DELETE.
  std::int64_t affected() const;
  // Five-character SQLSTATE of a failure, empty on success.
  std::string sqlState() const;
  std::string error() const;

 private:
  pg_result* r_ = nullptr;
};

class PgConnection {
 public:
  // Connects; on failure the connection is not usable and `error` says why.
  static std::unique_ptr<PgConnection> Open(const std::string& url, std::string& error);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // A statement without parameters (DDL, BEGIN, COMMIT); may hold several statements.
  PgResult Exec(const char* sql);
  // A prepared statement with $1.. parameters. `sql` must outlive the connection: it keys the
  // cache of prepared statements by address.
  PgResult Run(const char* sql, std::initializer_list<PgParam> params) {
    return Run(sql, params.begin(), params.size());
  }
  PgResult Run(const char* sql, const std::vector<PgParam>& params) {
    return Run(sql, params.data(), params.size());
  }
  PgResult Run(const char* sql, const PgParam* params, std::size_t count);

  // Whether the link to the server is still up as far as libpq knows.
  bool Healthy() const;
  // Re-establishes a broken link; false when the server is still unreachable.
  bool Reset();
  std::string LastError() const;

 private:
  explicit PgConnection(pg_conn* conn);
  pg_conn* conn_;
  std::unordered_map<const char*, std::string> prepared_;
  int nextName_ = 0;
};

// Unique-key and foreign-key violations are answers ("name taken"), not faults.
bool IsConstraintViolation(const std::string& sqlState);

}  // namespace velto::server
