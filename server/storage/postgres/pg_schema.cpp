/*
 * Brings a PostgreSQL database to the newest schema by running the numbered steps it has not yet
 * recorded. The version is read from schema_version under a lock, and each step that runs adds its
 * own number there. Everything happens in one transaction, so an error leaves the database at the
 * version it had. The connection must not already be in a transaction, as this code issues its own
 * BEGIN and COMMIT.
 */
#include "server/storage/postgres/pg_schema.hpp"

#include <iterator>

#include "common/log.hpp"
#include "server/storage/postgres/pg_connection.hpp"

namespace velto::server {

namespace {

struct Migration {
  // Must rise from entry to entry: the last one is taken as the newest version, and steps run in
  // array order.
  int version;
  const char* sql;
};

// Append only: a step once released is never edited, later changes are new steps.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE users (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified BOOLEAN NOT NULL DEFAULT false,
  presence TEXT NOT NULL DEFAULT '',
  mood TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  public_key BYTEA,
  key_fingerprint TEXT NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL);
CREATE TABLE verification_codes (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE TABLE friend_requests (
  seq BIGSERIAL PRIMARY KEY,
  from_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  UNIQUE (from_id, to_id));
CREATE INDEX friend_requests_to ON friend_requests(to_id, seq);
CREATE TABLE friendships (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, friend_id));
CREATE TABLE conversations (
  seq BIGSERIAL UNIQUE,
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  creator_id BIGINT REFERENCES users(id) ON DELETE SET NULL);
CREATE TABLE conversation_members (
  convo_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (convo_id, user_id));
CREATE INDEX conversation_members_user ON conversation_members(user_id);
CREATE TABLE offline_queue (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  frame TEXT NOT NULL,
  bytes INTEGER NOT NULL);
CREATE INDEX offline_queue_user ON offline_queue(user_id, id) INCLUDE (bytes);
)sql"},
    // The directory search: prefixes from a byte-ordered index, inner matches from trigrams.
    {2, R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX users_name_key_bytes ON users (name_key COLLATE "C");
CREATE INDEX users_name_key_trigrams ON users USING gin (name_key gin_trgm_ops);
)sql"},
    // Strangers' envelopes have a share of each queue apart from the friends'.
    {3, R"sql(
ALTER TABLE offline_queue ADD COLUMN from_stranger BOOLEAN NOT NULL DEFAULT false;
)sql"},
    // Each stranger may hold only a few envelopes of that share.
    {4, R"sql(
ALTER TABLE offline_queue ADD COLUMN stranger_key TEXT;
)sql"},
};

// Any constant shared by every vuruz: it names the lock that serialises migrations.
constexpr const char* kLock = "SELECT pg_advisory_xact_lock(7146590)";

}  // namespace

int PgSchemaVersion() {
  return std::prev(std::end(kMigrations))->version;
}

bool MigratePgSchema(PgConnection& conn, std::string& error) {
  auto fail = [&](const PgResult& r) {
    error = r.error();
    conn.Exec("ROLLBACK");
    return false;
  };
  if (auto r = conn.Exec("BEGIN"); !r.ok()) return fail(r);
  // The lock is held until the transaction ends. A second process waits here, then reads the
  // version the first one committed and finds nothing left to do; reading the version before
  // locking could run a step twice.
  if (auto r = conn.Exec(kLock); !r.ok()) return fail(r);
  if (auto r = conn.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
      !r.ok())
    return fail(r);
  // A new database has no rows here, so max() is NULL and becomes 0, which makes every step run.
  auto current = conn.Exec("SELECT coalesce(max(version), 0) FROM schema_version");
  if (!current.ok()) return fail(current);
  int have = static_cast<int>(current.i64(0, 0));
  // A database at version 5 with steps known up to 4 is refused, since its tables may no longer
  // fit this program.
  if (have > PgSchemaVersion()) {
    conn.Exec("ROLLBACK");
    error = "the database has schema version " + std::to_string(have) +
            ", newer than this vuruz knows (" + std::to_string(PgSchemaVersion()) + ")";
    return false;
  }
  for (const auto& m : kMigrations) {
    // With version 2 recorded, steps 1 and 2 are skipped and 3 and 4 run.
    if (m.version <= have) continue;
    // A step holds several statements, which Exec accepts and a prepared statement would not.
    if (auto r = conn.Exec(m.sql); !r.ok()) return fail(r);
    std::string record =
        "INSERT INTO schema_version (version) VALUES (" + std::to_string(m.version) + ")";
    if (auto r = conn.Exec(record.c_str()); !r.ok()) return fail(r);
    Logf("[DB] schema migrated to version %d", m.version);
  }
  if (auto r = conn.Exec("COMMIT"); !r.ok()) return fail(r);
  return true;
}

}  // namespace velto::server
