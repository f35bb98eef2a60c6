/*
 * Reads a table list that pairs a SELECT for the SQLite file with an INSERT for PostgreSQL, and
 * moves the rows across one at a time. The command entry checks its options and calls the copy,
 * which opens the file read-only, connects, brings the schema up to date and then starts its own
 * transaction. For each table a row is stepped, converted to parameters by column kind and run as
 * a prepared INSERT, after which the target is counted. Sequences are set last, just before
 * COMMIT, and a failure before that rolls the rows back.
 */
#include "server/storage/postgres/migrate_command.hpp"

#include <sqlite3.h>

#include <boost/program_options.hpp>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "server/storage/database_url.hpp"
#include "server/storage/postgres/pg_connection.hpp"
#include "server/storage/postgres/pg_schema.hpp"

namespace velto::server {

namespace {

// Picks how a SQLite column is read and which PgParam form it takes; NULL is handled before the
// kind is looked at.
enum class Kind { Int, Text, Blob, Bool };

// One table: how to read it from the embedded store and write it to PostgreSQL, ids and order
// kept, so that references, request order and queue order survive.
struct Table {
  const char* name;
  const char* select;
  // PgConnection::Run caches prepared statements by this pointer, so it must stay valid as long as
  // the connection; string literals do.
  const char* insert;
  // One entry per selected column, in the order of the SELECT and of $1, $2 and so on in the
  // INSERT. A missing entry would leave a placeholder without a value.
  std::vector<Kind> kinds;
};

const std::vector<Table>& Tables() {
  // The order matters: users come first and conversations before conversation_members, because the
  // target's foreign keys are checked as rows go in. SQLite's rowid of a conversation becomes its
  // seq.
  static const std::vector<Table> tables = {
      {"users",
       "SELECT id, name, name_key, email, password_hash, verified, presence, mood, display_name, "
       "public_key, key_fingerprint, created_at FROM users ORDER BY id",
       "INSERT INTO users (id, name, name_key, email, password_hash, verified, presence, mood, "
       "display_name, public_key, key_fingerprint, created_at) VALUES ($1, $2, $3, $4, $5, $6, "
       "$7, $8, $9, $10, $11, $12)",
       {Kind::Int, Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Bool, Kind::Text,
        Kind::Text, Kind::Text, Kind::Blob, Kind::Text, Kind::Int}},
      {"verification_codes",
       "SELECT user_id, code_hash, expires_at FROM verification_codes ORDER BY user_id",
       "INSERT INTO verification_codes (user_id, code_hash, expires_at) VALUES ($1, $2, $3)",
       {Kind::Int, Kind::Text, Kind::Int}},
      {"friend_requests",
       "SELECT seq, from_id, to_id FROM friend_requests ORDER BY seq",
       "INSERT INTO friend_requests (seq, from_id, to_id) VALUES ($1, $2, $3)",
       {Kind::Int, Kind::Int, Kind::Int}},
      {"friendships",
       "SELECT user_id, friend_id FROM friendships ORDER BY user_id, friend_id",
       "INSERT INTO friendships (user_id, friend_id) VALUES ($1, $2)",
       {Kind::Int, Kind::Int}},
      {"conversations",
       "SELECT rowid, id, name, creator_id FROM conversations ORDER BY rowid",
       "INSERT INTO conversations (seq, id, name, creator_id) VALUES ($1, $2, $3, $4)",
       {Kind::Int, Kind::Text, Kind::Text, Kind::Int}},
      {"conversation_members",
       "SELECT convo_id, user_id FROM conversation_members ORDER BY convo_id, user_id",
       "INSERT INTO conversation_members (convo_id, user_id) VALUES ($1, $2)",
       {Kind::Text, Kind::Int}},
      // The size is taken from the frame itself: files from before the size column have none.
      {"offline_queue",
       "SELECT id, user_id, frame, length(CAST(frame AS BLOB)) FROM offline_queue ORDER BY id",
       "INSERT INTO offline_queue (id, user_id, frame, bytes) VALUES ($1, $2, $3, $4)",
       {Kind::Int, Kind::Int, Kind::Text, Kind::Int}},
  };
  return tables;
}

// Files written since strangers got a share of the queue of their own say whose each frame is.
const Table& QueueWithSenderKind() {
  // The cast makes length() count bytes; on text it would count characters, so a frame holding
  // just "é" gives 2, not 1.
  static const Table table = {
      "offline_queue",
      "SELECT id, user_id, frame, length(CAST(frame AS BLOB)), from_stranger FROM offline_queue "
      "ORDER BY id",
      "INSERT INTO offline_queue (id, user_id, frame, bytes, from_stranger) VALUES ($1, $2, $3, "
      "$4, $5)",
      {Kind::Int, Kind::Int, Kind::Text, Kind::Int, Kind::Bool}};
  return table;
}

// And since each stranger holds only a few of them, which stranger sent each.
const Table& QueueWithStrangerKey() {
  static const Table table = {
      "offline_queue",
      "SELECT id, user_id, frame, length(CAST(frame AS BLOB)), from_stranger, stranger_key FROM "
      "offline_queue ORDER BY id",
      "INSERT INTO offline_queue (id, user_id, frame, bytes, from_stranger, stranger_key) VALUES "
      "($1, $2, $3, $4, $5, $6)",
      {Kind::Int, Kind::Int, Kind::Text, Kind::Int, Kind::Bool, Kind::Text}};
  return table;
}

// Asks SQLite's table description for the column, so the copy can choose a SELECT the file can
// answer. A query that cannot be prepared counts as "no such column".
bool HasColumn(sqlite3* db, const char* table, const char* column) {
  std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(s, 1, column, -1, SQLITE_STATIC);
  bool found = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  return found;
}

// Serial columns continue after the copied ids.
constexpr const char* kSequences[] = {
    "SELECT setval(pg_get_serial_sequence('users', 'id'), coalesce(max(id), 0) + 1, false) "
    "FROM users",
    "SELECT setval(pg_get_serial_sequence('friend_requests', 'seq'), coalesce(max(seq), 0) + 1, "
    "false) FROM friend_requests",
    "SELECT setval(pg_get_serial_sequence('conversations', 'seq'), coalesce(max(seq), 0) + 1, "
    "false) FROM conversations",
    "SELECT setval(pg_get_serial_sequence('offline_queue', 'id'), coalesce(max(id), 0) + 1, "
    "false) FROM offline_queue",
};

PgParam Column(sqlite3_stmt* s, int col, Kind kind) {
  // Must come first: SQLite's typed readers turn NULL into 0 or an empty value, and an absent
  // public_key or creator_id would lose its meaning.
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return PgParam{};
  switch (kind) {
    case Kind::Int:
      return PgParam::Int(sqlite3_column_int64(s, col));
    case Kind::Bool:
      return PgParam::Bool(sqlite3_column_int64(s, col) != 0);
    case Kind::Blob: {
      // SQLite returns a null pointer for a blob of length zero, so that case becomes an empty
      // byte value and not SQL NULL. The size is asked for after the pointer, since fetching a
      // value may convert it.
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
      int n = sqlite3_column_bytes(s, col);
      return PgParam::Bytes(p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{});
    }
    case Kind::Text:
      break;
  }
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return PgParam::Text(
      std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
}

// Runs `insert` with the row's values as parameters.
PgResult InsertRow(PgConnection& pg, const Table& t, sqlite3_stmt* s) {
  // Column i of the SELECT, counted from 0, becomes parameter $i+1 of the INSERT.
  std::vector<PgParam> params;
  for (std::size_t i = 0; i < t.kinds.size(); ++i)
    params.push_back(Column(s, static_cast<int>(i), t.kinds[i]));
  return pg.Run(t.insert, params);
}

}  // namespace

MigrateReport MigrateSqliteToPostgres(const std::string& sqliteFile, const std::string& pgUrl) {
  MigrateReport out;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sqliteFile, ec)) {
    out.error = "no database file " + sqliteFile;
    return out;
  }
  sqlite3* db = nullptr;
  // Read-only mode also keeps SQLite from creating an empty database when the path is wrong.
  if (sqlite3_open_v2(sqliteFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // closing a null handle does nothing.
    out.error = "cannot open " + sqliteFile + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return out;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> source(db, &sqlite3_close);
  // A read transaction: a vuruz still writing the file cannot tear the copy.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);

  std::string error;
  auto pg = PgConnection::Open(pgUrl, error);
  if (!pg) {
    out.error = "cannot connect to " + RedactedUrl(pgUrl) + ": " + error;
    return out;
  }
  // Runs and commits a transaction of its own, so it has to finish before the BEGIN below. If the
  // copy fails later, the tables stay in the target, but without copied rows.
  if (!MigratePgSchema(*pg, error)) {
    out.error = "cannot prepare the schema: " + error;
    return out;
  }
  auto fail = [&](const std::string& why) {
    pg->Exec("ROLLBACK");
    out.error = why;
    out.summary.clear();
    return out;
  };
  if (auto r = pg->Exec("BEGIN"); !r.ok()) return fail(r.error());
  // These three counts are enough: the other copied tables have mandatory references to users or
  // conversations, so they are empty when those are. Two users and one conversation give 3, and
  // the copy is refused.
  auto existing = pg->Exec(
      "SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM conversations) + "
      "(SELECT count(*) FROM offline_queue)");
  if (!existing.ok()) return fail(existing.error());
  if (existing.i64(0, 0) != 0)
    return fail("the target database already holds data; migrate into a fresh database");

  std::ostringstream summary;
  const bool senderKinds = HasColumn(db, "offline_queue", "from_stranger");
  const bool strangerKeys = HasColumn(db, "offline_queue", "stranger_key");
  for (const auto& table : Tables()) {
    const bool queue = std::string_view(table.name) == "offline_queue";
    // The newest layout is tested first, because a file with stranger_key would also match the
    // from_stranger case and lose its keys. Older files leave the target's column defaults in
    // place.
    const Table& t = queue && strangerKeys  ? QueueWithStrangerKey()
                     : queue && senderKinds ? QueueWithSenderKind()
                                            : table;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, t.select, -1, &s, nullptr) != SQLITE_OK)
      return fail(std::string("cannot read ") + t.name + ": " + sqlite3_errmsg(db));
    // Finalizes the statement on every way out of this round, before `source` closes the database;
    // sqlite3_close refuses while statements are open.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(s, &sqlite3_finalize);
    std::int64_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto r = InsertRow(*pg, t, s);
      if (!r.ok()) return fail(std::string("cannot copy a row of ") + t.name + ": " + r.error());
      ++rows;
    }
    // The loop also ends on a read error. Without this test a table cut short would pass the count
    // below, as both sides would be equally short.
    if (rc != SQLITE_DONE)
      return fail(std::string("cannot read ") + t.name + ": " + sqlite3_errmsg(db));
    // Read back inside the transaction: what the target holds is what the source held.
    std::string count = std::string("SELECT count(*) FROM ") + t.name;
    auto copied = pg->Exec(count.c_str());
    // The target was empty at the start, so its total must equal the rows sent; the transaction
    // sees its own uncommitted inserts.
    if (!copied.ok() || copied.i64(0, 0) != rows)
      return fail(std::string("row count of ") + t.name + " differs after the copy");
    summary << t.name << ": " << rows << "\n";
  }
  // With ids 1, 2 and 7 copied, setval gets 8 and false, so the next insert receives 8. An empty
  // table gives 0 + 1, so numbering starts at 1.
  for (const char* sql : kSequences)
    if (auto r = pg->Exec(sql); !r.ok()) return fail(r.error());
  // The rows become visible to other sessions only here, and the summary is filled in only once
  // this has succeeded.
  if (auto r = pg->Exec("COMMIT"); !r.ok()) return fail(r.error());
  out.summary = summary.str();
  return out;
}

// Exit status 0 means copied or help shown, 1 a failed copy, 2 unusable arguments. Boost's parser
// skips argv[0], so options are read from argv[1] on.
int RunMigrateCommand(int argc, const char* const* argv) {
  namespace po = boost::program_options;
  std::string from, to;
  po::options_description options(
      "vuruz migrate: copy a single-node database into PostgreSQL\n\nOptions");
  // clang-format off
  options.add_options()
      ("help,h", "show this help")
      ("from", po::value(&from), "the SQLite database file of a single vuruz (stop it first)")
      ("to", po::value(&to), "postgresql://user@host:port/database of a fresh database (the password from PGPASSWORD or ~/.pgpass)");
  // clang-format on
  try {
    po::variables_map vm;
    po::store(po::parse_command_line(argc, argv, options), vm);
    // Only this call writes the parsed values into `from` and `to`; options not given leave them
    // empty for the check below.
    po::notify(vm);
    if (vm.count("help")) {
      std::ostringstream text;
      text << options;
      std::fputs(text.str().c_str(), stdout);
      return 0;
    }
  } catch (const po::error& e) {
    std::fprintf(stderr, "vuruz migrate: %s\n", e.what());
    return 2;
  }
  if (from.empty() || !IsPostgresUrl(to)) {
    std::fprintf(stderr, "vuruz migrate: needs --from FILE and --to postgresql://…\n");
    return 2;
  }
  auto report = MigrateSqliteToPostgres(from, to);
  if (!report.error.empty()) {
    std::fprintf(stderr, "vuruz migrate: %s; nothing was copied\n", report.error.c_str());
    return 1;
  }
  std::printf("copied %s to %s\n%s", from.c_str(), RedactedUrl(to).c_str(), report.summary.c_str());
  return 0;
}

}  // namespace velto::server
