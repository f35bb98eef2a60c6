/*
 * Wraps libpq so that callers deal in owned results and plain C++ values. A connection is made
 * through Open, then Exec sends plain SQL while Run prepares a statement once and reuses it by
 * name. Both hand back a PgResult, which frees the libpq result when it goes away and whose
 * getters decode text-format values. Failures are reported through the result and not thrown, so
 * ok() is to be checked before values are read.
 */
#include "server/storage/postgres/pg_connection.hpp"

#include <libpq-fe.h>

#include <cstdlib>

namespace velto::server {

namespace {

// libpq's messages span lines ("…failed: Connection refused\n\tIs the server running…"); the
// log takes one line per event.
std::string OneLine(std::string text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      // A gap is only noted here and written before the next visible character, so leading and
      // trailing blanks vanish: "refused\n\tIs it up\n" becomes "refused Is it up".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

PgResult::PgResult(pg_result* r) : r_(r) {}
PgResult::~PgResult() {
  if (r_) PQclear(r_);
}
PgResult::PgResult(PgResult&& other) noexcept : r_(other.r_) {
  // The source gives up the pointer, otherwise both destructors would clear the same result.
  other.r_ = nullptr;
}
PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    if (r_) PQclear(r_);
    r_ = other.r_;
    other.r_ = nullptr;
  }
  return *this;
}

bool PgResult::ok() const {
  if (!r_) return false;
  auto s = PQresultStatus(r_);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

int PgResult::rows() const {
  return ok() ? PQntuples(r_) : 0;
}

bool PgResult::null(int row, int col) const {
  return PQgetisnull(r_, row, col) != 0;
}

std::string PgResult::str(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}

std::int64_t PgResult::i64(int row, int col) const {
  // Values arrive as text, hence the parsing. NULL reads as 0, so use null() where the two must
  // differ.
  return null(row, col) ? 0 : std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
}

bool PgResult::boolean(int row, int col) const {
  return !null(row, col) && PQgetvalue(r_, row, col)[0] == 't';
}

std::vector<std::uint8_t> PgResult::bytes(int row, int col) const {
  if (null(row, col)) return {};
  std::size_t n = 0;
  // Decodes the text form of bytea, such as \x4869 into the two bytes 48 and 69 hex. libpq
  // allocates the buffer, so it is copied and then released with PQfreemem.
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col)), &n);
  if (!raw) return {};
  std::vector<std::uint8_t> out(raw, raw + n);
  PQfreemem(raw);
  return out;
}

std::int64_t PgResult::affected() const {
  if (!ok()) return 0;
  const char* n = PQcmdTuples(r_);
  // libpq gives an empty string for commands that have no row count, such as BEGIN; that becomes
  // 0.
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

std::string PgResult::sqlState() const {
  if (!r_ || ok()) return {};
  const char* s = PQresultErrorField(r_, PG_DIAG_SQLSTATE);
  return s ? s : "";
}

std::string PgResult::error() const {
  if (!r_) return "no result";
  return OneLine(PQresultErrorMessage(r_));
}

bool IsConstraintViolation(const std::string& sqlState) {
  return sqlState == "23505" || sqlState == "23503";
}

std::unique_ptr<PgConnection> PgConnection::Open(const std::string& url, std::string& error) {
  PGconn* conn = PQconnectdb(url.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    error = conn ? OneLine(PQerrorMessage(conn)) : "out of memory";
    // A failed attempt still returns an object that must be finished, after its message has been
    // copied.
    if (conn) PQfinish(conn);
    return nullptr;
  }
  // Quiet NOTICEs ("relation already exists, skipping") stay out of the server's log.
  PQclear(PQexec(conn, "SET client_min_messages = warning"));
  return std::unique_ptr<PgConnection>(new PgConnection(conn));
}

PgConnection::PgConnection(pg_conn* conn) : conn_(conn) {}

PgConnection::~PgConnection() {
  PQfinish(conn_);
}

PgResult PgConnection::Exec(const char* sql) {
  return PgResult(PQexec(conn_, sql));
}

PgResult PgConnection::Run(const char* sql, const PgParam* params, std::size_t count) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "v";
    name += std::to_string(nextName_++);
    PgResult prep(PQprepare(conn_, name.c_str(), sql, 0, nullptr));
    // A failed prepare is not cached, so the next call tries again under a new name.
    if (!prep.ok()) return prep;
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PgParam& p = params[i];
    // A null pointer sends SQL NULL. Lengths matter only for binary values; text is read up to its
    // terminating zero.
    values.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    formats.push_back(p.binary ? 1 : 0);
  }
  return PgResult(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                                 values.data(), lengths.data(), formats.data(), 0));
}

bool PgConnection::Healthy() const {
  return PQstatus(conn_) == CONNECTION_OK;
}

bool PgConnection::Reset() {
  PQreset(conn_);
  // Prepared statements belong to the server session, which is gone after a reset; keeping the
  // names would make later runs fail.
  prepared_.clear();
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  PQclear(PQexec(conn_, "SET client_min_messages = warning"));
  return true;
}

std::string PgConnection::LastError() const {
  return OneLine(PQerrorMessage(conn_));
}

}  // namespace velto::server
