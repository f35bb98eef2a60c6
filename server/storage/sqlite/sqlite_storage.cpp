#include "server/storage/sqlite/sqlite_storage.hpp"

#include <sqlite3.h>

#include "common/log.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  verified INTEGER NOT NULL DEFAULT 0,
  presence TEXT NOT NULL DEFAULT '',
  mood TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  public_key BLOB,
  key_fingerprint TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS verification_codes (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS friend_requests (
  from_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  UNIQUE (from_id, to_id));
CREATE TABLE IF NOT EXISTS friendships (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  friend_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, friend_id));
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  creator_id INTEGER REFERENCES users(id) ON DELETE SET NULL);
CREATE TABLE IF NOT EXISTS conversation_members (
  convo_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  PRIMARY KEY (convo_id, user_id));
CREATE TABLE IF NOT EXISTS offline_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  frame TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS offline_queue_user ON offline_queue(user_id, id);
CREATE INDEX IF NOT EXISTS conversation_members_user ON conversation_members(user_id);
)sql";

// Added after the first release: each queued frame's size, so a queue's bytes are summed from
// an index; and a trigram index of user names for the directory search.
constexpr const char* kQueueBytes = R"sql(
ALTER TABLE offline_queue ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0;
UPDATE offline_queue SET bytes = length(CAST(frame AS BLOB));
)sql";
// Added later: whether a queued frame came from a stranger, who has a share of the queue apart.
constexpr const char* kQueueStranger =
    "ALTER TABLE offline_queue ADD COLUMN from_stranger INTEGER NOT NULL DEFAULT 0";
// Added later still: which stranger sent it, each held to a few envelopes of that share.
constexpr const char* kQueueStrangerKey = "ALTER TABLE offline_queue ADD COLUMN stranger_key TEXT";
// Kept apart from kSchema because it names the bytes column, which exists only once kQueueBytes
// has run.
constexpr const char* kQueueBytesIndex =
    "CREATE INDEX IF NOT EXISTS offline_queue_user_bytes ON offline_queue(user_id, id, bytes)";
// The index keeps no copy of the names but refers to users by rowid, so the triggers must keep the
// two in step. The 'delete' command needs the old key to find the entries to remove. There is no
// trigger for UPDATE: a statement that changed name_key would leave the index stale. The closing
// 'rebuild' takes in users that were there before the index.
constexpr const char* kSearchIndex = R"sql(
CREATE VIRTUAL TABLE users_search USING fts5(name_key, content='users', content_rowid='id',
                                             tokenize='trigram');
CREATE TRIGGER users_search_insert AFTER INSERT ON users BEGIN
  INSERT INTO users_search(rowid, name_key) VALUES (new.id, new.name_key);
END;
CREATE TRIGGER users_search_delete AFTER DELETE ON users BEGIN
  INSERT INTO users_search(users_search, rowid, name_key) VALUES ('delete', old.id, old.name_key);
END;
INSERT INTO users_search(users_search) VALUES ('rebuild');
)sql";

}  // namespace

// One use of a cached statement: binds in order, steps, and resets when it goes out of scope.
class SqliteStorage::Query {
 public:
  // The statement may be null after a failed prepare: binding then does nothing and row() and
  // run() return false, so callers can chain calls without a test. Column readers may be used only
  // after row() returned true. The statement is shared through the cache, so two live Query
  // objects must not use the same SQL.
  Query(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // The statement goes back to the cache, not away. Without the reset the next user would find it
  // half stepped, and since a reset keeps the bindings, they are cleared separately.
  ~Query() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  // A null pointer would bind SQL NULL, which the NOT NULL columns refuse, so an empty view
  // without data is bound as "". SQLITE_TRANSIENT makes SQLite copy the bytes, which name() and
  // other callers need because they pass temporaries.
  Query& text(std::string_view v) {
    if (s_)
      sqlite3_bind_text(s_, ++index_, v.data() ? v.data() : "", static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }
  Query& name(std::string_view v) { return text(NameKey(v)); }
  Query& integer(std::int64_t v) {
    if (s_) sqlite3_bind_int64(s_, ++index_, v);
    return *this;
  }
  // An empty vector may have a null data(), which SQLite binds as NULL; bytes() reads NULL back as
  // an empty vector, so the round trip holds.
  Query& blob(const std::vector<std::uint8_t>& v) {
    if (s_) sqlite3_bind_blob(s_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True while a row is available.
  bool row() {
    // False means either the end of the rows or an error. Loops must stop there, since SQLite
    // would start the statement over on a further step.
    if (!s_) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(rc);
    return false;
  }
  // Runs a statement without rows; true on success.
  bool run() {
    if (!s_) return false;
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    fail(rc);
    return false;
  }
  // Stays SQLITE_OK when the prepare failed, as no step was made; CreateAccount then answers
  // Failed, not NameTaken.
  int lastCode() const { return code_; }
  // A NULL column reads as an empty string. The text is fetched before its length, so that the
  // length is that of the UTF-8 form, and it is copied because SQLite's pointer lasts only until
  // the next step or reset.
  std::string str(int col) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : "";
  }
  std::int64_t i64(int col) { return sqlite3_column_int64(s_, col); }
  std::vector<std::uint8_t> bytes(int col) {
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
  }

 private:
  void fail(int rc) {
    // Kept here because later statements, a ROLLBACK for one, replace the error stored on the
    // connection.
    code_ = rc;
    // Constraint failures are expected answers (a taken name, a repeated request).
    if ((rc & 0xff) != SQLITE_CONSTRAINT) Logf("[DB] %s", sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  // Parameters bound so far. SQLite numbers them from 1, hence the increment before each use; the
  // bind calls must follow the order of the question marks.
  int index_ = 0;
  int code_ = SQLITE_OK;
};

// SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so mu_ is all that keeps
// threads from using it at the same time.
std::unique_ptr<SqliteStorage> SqliteStorage::Open(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and it holds the better message; the
    // text is copied before the handle is closed. Closing a null handle does nothing.
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return nullptr;
  }
  // When another connection holds the lock, SQLite keeps trying for up to five seconds before a
  // statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // From here on the store owns the handle, so a failed step below closes it through the
  // destructor.
  std::unique_ptr<SqliteStorage> s(new SqliteStorage(db));
  // synchronous=FULL: a COMMIT returns only once the WAL is on disk, so what a "msg_status"
  // confirmed survives a crash of the process and of the machine alike.
  if (!s->exec("PRAGMA journal_mode=WAL") || !s->exec("PRAGMA synchronous=FULL") ||
      !s->exec("PRAGMA foreign_keys=ON") || !s->exec(kSchema) ||
      (!s->hasColumn("offline_queue", "bytes") && !s->exec(kQueueBytes)) ||
      (!s->hasColumn("offline_queue", "from_stranger") && !s->exec(kQueueStranger)) ||
      (!s->hasColumn("offline_queue", "stranger_key") && !s->exec(kQueueStrangerKey)) ||
      !s->exec(kQueueBytesIndex) || (!s->hasTable("users_search") && !s->exec(kSearchIndex))) {
    // The || chain runs the steps in order and stops at the first that fails, so later steps may
    // rely on earlier ones. The message is copied into `error` before `s` closes the connection.
    error = sqlite3_errmsg(db);
    return nullptr;
  }
  return s;
}

// The table name is pasted into the SQL, so it must be a literal from this code. A failed prepare
// also reads as "absent"; Open() then tries the ALTER, whose own failure is reported. The
// statement is finalized here and does not enter the cache.
bool SqliteStorage::hasColumn(const char* table, const char* column) {
  std::string sql = std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, column, -1, SQLITE_STATIC);
  bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

bool SqliteStorage::hasTable(const char* table) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE name = ?", -1, &stmt, nullptr) !=
      SQLITE_OK)
    return false;
  sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
  bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

// SQLite ends the transaction by itself on some errors, and a further ROLLBACK would then only
// fail and log; the autocommit flag tells whether one is still open.
bool SqliteStorage::commit() {
  if (exec("COMMIT")) return true;
  // A failed COMMIT can leave the transaction open; later writes must not silently join it.
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  return false;
}

SqliteStorage::SqliteStorage(sqlite3* db) : db_(db) {}

// The statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
SqliteStorage::~SqliteStorage() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Runs a whole script of several statements, such as kSchema, and stops at the first error. It
// binds nothing, so values from callers belong in a Query instead.
bool SqliteStorage::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  Logf("[DB] %s", message ? message : "unknown error");
  sqlite3_free(message);
  return false;
}

// Compiles each SQL text once and keeps it until the destructor, so callers must not finalize the
// result. A failure is not remembered: the next call tries again.
sqlite3_stmt* SqliteStorage::prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    Logf("[DB] prepare: %s", sqlite3_errmsg(db_));
    return nullptr;
  }
  statements_.emplace(sql, stmt);
  return stmt;
}

// Declares a local `q`, so each scope can hold one. The extra braces in the methods below give
// every statement its own `q` and reset it before the next one runs.
#define VQ(sql) Query q(db_, prepare(sql))

std::optional<Account> SqliteStorage::FindAccount(std::string_view name) {
  std::lock_guard lock(mu_);
  VQ("SELECT name, email, password_hash, verified, presence, mood, display_name, public_key, "
     "key_fingerprint FROM users WHERE name_key = ?");
  q.name(name);
  if (!q.row()) return std::nullopt;
  Account a;
  a.name = q.str(0);
  a.email = q.str(1);
  a.passwordHash = q.str(2);
  a.verified = q.i64(3) != 0;
  a.presence = q.str(4);
  a.mood = q.str(5);
  a.displayName = q.str(6);
  a.publicKey = q.bytes(7);
  a.keyFingerprint = q.str(8);
  return a;
}

// BEGIN IMMEDIATE takes the write lock at once, so no other connection can claim the name between
// the look-up and the INSERT.
CreateAccountResult SqliteStorage::CreateAccount(const Account& account, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (!exec("BEGIN IMMEDIATE")) return CreateAccountResult::Failed;
  bool stale = false;
  {
    // An unverified account whose code ran out gives its name back.
    VQ("SELECT u.verified, c.expires_at FROM users u LEFT JOIN verification_codes c "
       "ON c.user_id = u.id WHERE u.name_key = ?");
    q.name(account.name);
    if (q.row()) {
      bool verified = q.i64(0) != 0;
      // Without a code row the LEFT JOIN gives NULL, which SQLite reads as 0, so an unverified
      // account without a code counts as lapsed for any positive `now`. With an expiry of 500, now
      // = 500 still finds the name taken and now = 501 frees it.
      std::int64_t expires = q.i64(1);
      if (verified || expires >= now) {
        exec("ROLLBACK");
        return CreateAccountResult::NameTaken;
      }
      stale = true;
    }
  }
  if (stale) {
    // Run after the block above has reset the SELECT. The foreign keys take the old account's
    // code, requests, friendships, memberships and queue along, and the trigger clears its search
    // entry.
    VQ("DELETE FROM users WHERE name_key = ?");
    if (!q.name(account.name).run()) {
      exec("ROLLBACK");
      return CreateAccountResult::Failed;
    }
  }
  VQ("INSERT INTO users (name, name_key, email, password_hash, verified, mood, created_at) "
     "VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.text(account.name)
      .name(account.name)
      .text(account.email)
      .text(account.passwordHash)
      .integer(account.verified ? 1 : 0)
      .text(account.mood)
      .integer(now);
  if (!q.run()) {
    exec("ROLLBACK");
    // The mask reduces an extended code to its primary one: a unique violation may come as 2067,
    // and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
    return (q.lastCode() & 0xff) == SQLITE_CONSTRAINT ? CreateAccountResult::NameTaken
                                                      : CreateAccountResult::Failed;
  }
  return commit() ? CreateAccountResult::Created : CreateAccountResult::Failed;
}

bool SqliteStorage::DeleteAccount(std::string_view name) {
  std::lock_guard lock(mu_);
  VQ("DELETE FROM users WHERE name_key = ?");
  // sqlite3_changes counts the users row alone, not what the cascade removed. It is asked only
  // after a successful run(), because a failed statement leaves the previous count in place.
  return q.name(name).run() && sqlite3_changes(db_) > 0;
}

// user_id is the primary key, so REPLACE swaps out an earlier code and a user has at most one. An
// unknown name selects no row and gives false.
bool SqliteStorage::SetVerificationCode(std::string_view name, const VerificationCode& code) {
  std::lock_guard lock(mu_);
  VQ("INSERT OR REPLACE INTO verification_codes (user_id, code_hash, expires_at) "
     "SELECT id, ?, ? FROM users WHERE name_key = ?");
  return q.text(code.hash).integer(code.expiresAt).name(name).run() && sqlite3_changes(db_) > 0;
}

// Does not look at the expiry; a code that has run out is returned like any other.
std::optional<VerificationCode> SqliteStorage::FindVerificationCode(std::string_view name) {
  std::lock_guard lock(mu_);
  VQ("SELECT c.code_hash, c.expires_at FROM verification_codes c JOIN users u ON u.id = c.user_id "
     "WHERE u.name_key = ?");
  q.name(name);
  if (!q.row()) return std::nullopt;
  return VerificationCode{q.str(0), q.i64(1)};
}

bool SqliteStorage::MarkVerified(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!exec("BEGIN IMMEDIATE")) return false;
  {
    VQ("UPDATE users SET verified = 1 WHERE name_key = ?");
    // No changed row means the name is unknown. The transaction is ended here as well, or it would
    // stay open after the return.
    if (!q.name(name).run() || sqlite3_changes(db_) == 0) {
      exec("ROLLBACK");
      return false;
    }
  }
  {
    VQ("DELETE FROM verification_codes WHERE user_id = (SELECT id FROM users WHERE name_key = ?)");
    if (!q.name(name).run()) {
      exec("ROLLBACK");
      return false;
    }
  }
  return commit();
}

// True means the statement ran, even when no user had that name; SetMood and SetPublicKey answer
// alike.
bool SqliteStorage::SetPresence(std::string_view name, std::string_view presence) {
  std::lock_guard lock(mu_);
  VQ("UPDATE users SET presence = ? WHERE name_key = ?");
  return q.text(presence).name(name).run();
}

bool SqliteStorage::SetMood(std::string_view name, std::string_view mood) {
  std::lock_guard lock(mu_);
  VQ("UPDATE users SET mood = ? WHERE name_key = ?");
  return q.text(mood).name(name).run();
}

bool SqliteStorage::SetPublicKey(std::string_view name, const std::vector<std::uint8_t>& key,
                                 std::string_view fingerprint) {
  std::lock_guard lock(mu_);
  VQ("UPDATE users SET public_key = ?, key_fingerprint = ? WHERE name_key = ?");
  return q.blob(key).text(fingerprint).name(name).run();
}

std::vector<std::string> SqliteStorage::SearchUsers(std::string_view text, std::string_view exclude,
                                                    std::size_t limit) {
  std::lock_guard lock(mu_);
  std::string key = NameKey(text);
  std::vector<std::string> out;
  {
    // Prefix matches from the name index: names are ASCII, so every key that starts with `key`
    // sorts below key + DEL.
    VQ("SELECT name FROM users WHERE name_key >= ? AND name_key < ? AND name_key <> ? "
       "ORDER BY name_key LIMIT ?");
    q.text(key).text(key + '\x7f').name(exclude).integer(static_cast<std::int64_t>(limit));
    while (q.row()) out.push_back(q.str(0));
  }
  // The trigram tokenizer finds nothing for fewer than three characters, so short keys end here.
  // The size test also keeps the unsigned subtraction below from wrapping.
  if (key.size() < 3 || out.size() >= limit) return out;
  // Then the other matches from the trigram index. The text is one quoted phrase, so it is
  // matched literally, quotes, wildcards and all.
  std::string phrase = "\"";
  // Doubling a quote keeps it inside the phrase: the key a"b1 becomes "a""b1", where a single
  // quote would end the phrase and leave the rest to be read as query syntax.
  for (char ch : key) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  phrase += '"';
  VQ("SELECT u.name FROM users_search s JOIN users u ON u.id = s.rowid WHERE users_search MATCH ? "
     "AND instr(u.name_key, ?) > 1 AND u.name_key <> ? ORDER BY u.name_key LIMIT ?");
  // Asks only for the places still free: with a limit of 10 and 4 prefix matches, 6 more. instr >
  // 1 skips names that begin with the key, as the first query already listed them.
  q.text(phrase).text(key).name(exclude).integer(static_cast<std::int64_t>(limit - out.size()));
  while (q.row()) out.push_back(q.str(0));
  return out;
}

// An unknown name or a repeated request inserts nothing without being an error, so the change
// count is what tells a new request from those.
bool SqliteStorage::AddFriendRequest(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  VQ("INSERT OR IGNORE INTO friend_requests (from_id, to_id) SELECT f.id, t.id FROM users f, "
     "users t WHERE f.name_key = ? AND t.name_key = ?");
  return q.name(from).name(to).run() && sqlite3_changes(db_) > 0;
}

bool SqliteStorage::HasFriendRequest(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  VQ("SELECT 1 FROM friend_requests r JOIN users f ON f.id = r.from_id JOIN users t ON "
     "t.id = r.to_id WHERE f.name_key = ? AND t.name_key = ?");
  return q.name(from).name(to).row();
}

// Takes no lock itself; callers hold mu_, and AddFriendship calls it four times inside one
// transaction. It binds two names in the order given and succeeds even if no row matched.
bool SqliteStorage::simpleWrite(const char* sql, std::string_view a, std::string_view b) {
  Query q(db_, prepare(sql));
  return q.name(a).name(b).run();
}

bool SqliteStorage::DeleteFriendRequest(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  return simpleWrite(
      "DELETE FROM friend_requests WHERE from_id = (SELECT id FROM users WHERE name_key = ?) "
      "AND to_id = (SELECT id FROM users WHERE name_key = ?)",
      from, to);
}

// Like simpleWrite, expects mu_ to be held. The SQL must have a single name parameter and select
// the wanted text first.
std::vector<std::string> SqliteStorage::names(const char* sql, std::string_view a) {
  Query q(db_, prepare(sql));
  q.name(a);
  std::vector<std::string> out;
  while (q.row()) out.push_back(q.str(0));
  return out;
}

// seq grows with each stored request, so the oldest request comes first.
std::vector<std::string> SqliteStorage::PendingRequestsTo(std::string_view to) {
  std::lock_guard lock(mu_);
  return names(
      "SELECT f.name FROM friend_requests r JOIN users f ON f.id = r.from_id JOIN users t ON "
      "t.id = r.to_id WHERE t.name_key = ? ORDER BY r.seq",
      to);
}

// One direction is enough to test, since AddFriendship writes the pair both ways.
bool SqliteStorage::AreFriends(std::string_view a, std::string_view b) {
  std::lock_guard lock(mu_);
  VQ("SELECT 1 FROM friendships s JOIN users x ON x.id = s.user_id JOIN users y ON "
     "y.id = s.friend_id WHERE x.name_key = ? AND y.name_key = ?");
  return q.name(a).name(b).row();
}

bool SqliteStorage::AddFriendship(std::string_view a, std::string_view b) {
  std::lock_guard lock(mu_);
  if (!exec("BEGIN IMMEDIATE")) return false;
  const char* link =
      "INSERT OR IGNORE INTO friendships (user_id, friend_id) SELECT x.id, y.id FROM users x, "
      "users y WHERE x.name_key = ? AND y.name_key = ?";
  const char* unrequest =
      "DELETE FROM friend_requests WHERE from_id = (SELECT id FROM users WHERE name_key = ?) "
      "AND to_id = (SELECT id FROM users WHERE name_key = ?)";
  // Runs the link and the removal of the request for each direction, as both users may have asked.
  // The first failure stops the chain, and the ROLLBACK undoes what had gone through, so a
  // one-sided friendship is not stored.
  bool ok = simpleWrite(link, a, b) && simpleWrite(link, b, a) && simpleWrite(unrequest, a, b) &&
            simpleWrite(unrequest, b, a);
  if (!ok) {
    exec("ROLLBACK");
    return false;
  }
  return commit();
}

std::vector<std::string> SqliteStorage::FriendsOf(std::string_view name) {
  std::lock_guard lock(mu_);
  return names(
      "SELECT y.name FROM friendships s JOIN users x ON x.id = s.user_id JOIN users y ON "
      "y.id = s.friend_id WHERE x.name_key = ? ORDER BY y.name_key",
      name);
}

bool SqliteStorage::CreateGroup(const Group& group, std::string_view creator,
                                const std::vector<std::string>& members) {
  std::lock_guard lock(mu_);
  if (!exec("BEGIN IMMEDIATE")) return false;
  {
    VQ("INSERT INTO conversations (id, name, creator_id) SELECT ?, ?, id FROM users "
       "WHERE name_key = ?");
    // An unknown creator selects no row, so the group is not made and the transaction ends before
    // members are added.
    if (!q.text(group.id).text(group.name).name(creator).run() || sqlite3_changes(db_) == 0) {
      exec("ROLLBACK");
      return false;
    }
  }
  std::vector<std::string> all(members);
  // The creator joins the members; OR IGNORE drops the repeat if the list already had that name.
  // Members without an account select no row and are left out without failing the group.
  all.emplace_back(creator);
  for (const auto& m : all) {
    VQ("INSERT OR IGNORE INTO conversation_members (convo_id, user_id) SELECT ?, id FROM users "
       "WHERE name_key = ?");
    if (!q.text(group.id).name(m).run()) {
      exec("ROLLBACK");
      return false;
    }
  }
  return commit();
}

std::optional<Group> SqliteStorage::FindGroup(std::string_view id) {
  std::lock_guard lock(mu_);
  VQ("SELECT id, name FROM conversations WHERE id = ?");
  q.text(id);
  if (!q.row()) return std::nullopt;
  return Group{q.str(0), q.str(1)};
}

std::vector<std::string> SqliteStorage::GroupMembers(std::string_view id) {
  std::lock_guard lock(mu_);
  VQ("SELECT u.name FROM conversation_members m JOIN users u ON u.id = m.user_id "
     "WHERE m.convo_id = ? ORDER BY u.name_key");
  q.text(id);
  std::vector<std::string> out;
  while (q.row()) out.push_back(q.str(0));
  return out;
}

// conversations has a text key and no sequence column, so its hidden rowid supplies the order in
// which groups were added.
std::vector<Group> SqliteStorage::GroupsOf(std::string_view name) {
  std::lock_guard lock(mu_);
  VQ("SELECT c.id, c.name FROM conversation_members m JOIN conversations c ON c.id = m.convo_id "
     "JOIN users u ON u.id = m.user_id WHERE u.name_key = ? ORDER BY c.rowid");
  q.name(name);
  std::vector<Group> out;
  while (q.row()) out.push_back(Group{q.str(0), q.str(1)});
  return out;
}

std::size_t SqliteStorage::CountGroupsOf(std::string_view name) {
  std::lock_guard lock(mu_);
  VQ("SELECT count(*) FROM conversation_members m JOIN users u ON u.id = m.user_id "
     "WHERE u.name_key = ?");
  q.name(name);
  return q.row() ? static_cast<std::size_t>(q.i64(0)) : 0;
}

// mu_ and BEGIN IMMEDIATE keep other writers out for the whole batch, so the totals read here stay
// true until the insert. Results line up with the entries by index, and a refused entry keeps its
// default Queued. A failure undoes the batch and returns an empty vector.
std::vector<Queued> SqliteStorage::Enqueue(const std::vector<QueueEntry>& entries,
                                           const QueueLimits& limits) {
  std::lock_guard lock(mu_);
  if (!exec("BEGIN IMMEDIATE")) return {};
  auto abort = [&] {
    exec("ROLLBACK");
    return std::vector<Queued>{};
  };
  std::vector<Queued> out(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const QueueEntry& e = entries[i];
    const std::int64_t stranger = e.fromStranger ? 1 : 0;
    // Frames from strangers and from others are totalled apart, so neither kind uses up the
    // other's room. An empty optional means the query failed; an unknown recipient simply counts
    // as 0 frames and 0 bytes.
    auto share = [&] {
      VQ("SELECT count(*), coalesce(sum(bytes), 0) FROM offline_queue WHERE user_id = "
         "(SELECT id FROM users WHERE name_key = ?) AND from_stranger = ?");
      q.name(e.name).integer(stranger);
      return q.row() ? std::optional(std::pair(q.i64(0), q.i64(1))) : std::nullopt;
    };
    // Such a frame could not fit even in an empty queue, and it must not push out what is waiting
    // there.
    if (e.frame.size() > (e.fromStranger ? limits.maxStrangerBytes : limits.maxBytes)) continue;
    if (e.fromStranger) {
      auto used = share();
      if (!used) return abort();
      // The limits are inclusive: with maxStrangerBytes 1000 and 900 stored, a frame of 100 bytes
      // is taken and one of 101 is refused.
      if (used->first + 1 > static_cast<std::int64_t>(limits.maxStrangerFrames) ||
          used->second + static_cast<std::int64_t>(e.frame.size()) >
              static_cast<std::int64_t>(limits.maxStrangerBytes))
        continue;
      VQ("SELECT count(*) FROM offline_queue WHERE user_id = (SELECT id FROM users WHERE "
         "name_key = ?) AND from_stranger = 1 AND stranger_key = ?");
      q.name(e.name).text(e.sender);
      if (!q.row()) return abort();
      // The second bound is per sender, so one stranger cannot fill the share that all strangers
      // have in common.
      if (q.i64(0) + 1 > static_cast<std::int64_t>(limits.maxFramesPerStranger)) continue;
    }
    {
      VQ("INSERT INTO offline_queue (user_id, frame, bytes, from_stranger, stranger_key) SELECT "
         "id, ?, ?, ?, nullif(?, '') FROM users WHERE name_key = ?");
      // The stored size is the frame's length in bytes, the same measure kQueueBytes gave to older
      // rows; the sums depend on that. nullif stores NULL as the sender of a frame that is not
      // from a stranger.
      if (!q.text(e.frame)
               .integer(static_cast<std::int64_t>(e.frame.size()))
               .integer(stranger)
               .text(e.fromStranger ? e.sender : std::string())
               .name(e.name)
               .run())
        return abort();
      // This is where an unknown recipient is noticed: the SELECT found no user, nothing was
      // inserted, and last_insert_rowid would return the id of some earlier row.
      if (sqlite3_changes(db_) == 0) continue;
      out[i].id = sqlite3_last_insert_rowid(db_);
    }
    // A stranger's frame was checked against its limits before the insert, so nothing needs
    // trimming.
    if (e.fromStranger) continue;
    auto used = share();
    if (!used) return abort();
    auto [count, bytes] = *used;
    auto maxFrames = static_cast<std::int64_t>(limits.maxFrames);
    auto maxBytes = static_cast<std::int64_t>(limits.maxBytes);
    if (count <= maxFrames && bytes <= maxBytes) continue;
    // The ids are gathered first and deleted after the SELECT has been reset, as changing a table
    // while stepping through it makes the remaining rows unpredictable.
    std::vector<std::int64_t> victims;
    {
      VQ("SELECT id, frame, bytes FROM offline_queue WHERE user_id = (SELECT id FROM users "
         "WHERE name_key = ?) AND from_stranger = 0 ORDER BY id");
      q.name(e.name);
      // The limits are tested before the next row is fetched. With maxFrames 2 and ids 5, 6, 8,
      // where 8 is new, the count of 3 drops 5 and the loop ends at 2. The new frame has the
      // highest id and fits maxBytes by itself, so it survives whenever maxFrames is at least 1.
      while ((count > maxFrames || bytes > maxBytes) && q.row()) {
        victims.push_back(q.i64(0));
        out[i].droppedFrames.push_back(q.str(1));
        --count;
        bytes -= q.i64(2);
      }
    }
    for (std::int64_t id : victims) {
      VQ("DELETE FROM offline_queue WHERE id = ?");
      if (!q.integer(id).run()) return abort();
    }
  }
  // Nothing is reported as queued or dropped until the commit has succeeded.
  if (!commit()) return {};
  return out;
}

// Returns frames with ids above afterId, oldest first, so the last id of one page is the afterId
// of the next. Reading removes nothing; DeleteQueued does that, one id at a time.
std::vector<QueuedFrame> SqliteStorage::QueuedFor(std::string_view name, std::int64_t afterId,
                                                  std::size_t limit) {
  std::lock_guard lock(mu_);
  VQ("SELECT id, frame FROM offline_queue WHERE user_id = (SELECT id FROM users WHERE "
     "name_key = ?) AND id > ? ORDER BY id LIMIT ?");
  q.name(name).integer(afterId).integer(static_cast<std::int64_t>(limit));
  std::vector<QueuedFrame> out;
  while (q.row()) out.push_back(QueuedFrame{q.i64(0), q.str(1)});
  return out;
}

bool SqliteStorage::DeleteQueued(std::int64_t id) {
  std::lock_guard lock(mu_);
  VQ("DELETE FROM offline_queue WHERE id = ?");
  return q.integer(id).run();
}

#undef VQ

}  // namespace velto::server
