/*
 * Keeps accounts, friendships, groups and offline queues in PostgreSQL, and finds users through
 * NameKey(name) instead of the spelling given. Single statements go through run() or column(),
 * which borrow a pooled connection for just that call; changes made of several statements hold one
 * lease and put a Transaction on it. Open() starts the pool and migrates the schema before it
 * hands out a store, so the other methods can count on the tables. Methods that return ok() treat
 * "nothing matched" as success, while those that return affected() > 0 report whether a row really
 * changed.
 */
#include "server/storage/postgres/pg_storage.hpp"

#include <unordered_map>

#include "common/log.hpp"
#include "server/storage/postgres/pg_schema.hpp"
#include "server/wire/validation.hpp"

namespace velto::server {

namespace {

using P = PgParam;

// Parameter for comparisons with name_key. CreateAccount fills that column through the same
// NameKey(), so binding the raw name instead could miss existing rows.
P Name(std::string_view name) {
  return P::Text(NameKey(name));
}

// Constraint violations stay out of the log because callers use them as answers: CreateAccount
// turns one into NameTaken.
void LogFailure(const PgResult& r) {
  if (!IsConstraintViolation(r.sqlState())) Logf("[DB] %s", r.error().c_str());
}

// One transaction on one borrowed connection: rolled back unless Commit() succeeded, so a
// failed step never leaves later statements inside an open transaction.
class Transaction {
 public:
  // Keeps only a reference, so the lease must outlive this object; callers declare `conn` first,
  // which makes the rollback run before the lease ends. With an empty lease or a failed BEGIN the
  // object tests false, and callers must check that before Run(), which uses the connection
  // without testing it.
  explicit Transaction(PgPool::Lease& conn) : conn_(conn) {
    if (!conn_) return;
    auto r = conn_->Exec("BEGIN");
    open_ = r.ok();
    if (!open_) LogFailure(r);
  }
  ~Transaction() {
    if (open_) conn_->Exec("ROLLBACK");
  }
  explicit operator bool() const { return open_; }
  // Logs a failure but does not end the transaction. PostgreSQL refuses further statements after
  // an error until a rollback, so callers return at once and let the destructor send it.
  PgResult Run(const char* sql, std::initializer_list<PgParam> params) {
    auto r = conn_->Run(sql, params);
    if (!r.ok()) LogFailure(r);
    return r;
  }
  // PostgreSQL answers COMMIT in an already failed transaction by rolling back without an error,
  // so every Run() has to be checked before coming here.
  bool Commit() {
    auto r = conn_->Exec("COMMIT");
    // Cleared whatever the outcome: a failed COMMIT is rolled back right here, and the destructor
    // must not send a second ROLLBACK.
    open_ = false;
    if (!r.ok()) {
      LogFailure(r);
      conn_->Exec("ROLLBACK");
      return false;
    }
    return true;
  }

 private:
  PgPool::Lease& conn_;
  bool open_ = false;
};

}  // namespace

// Start() and MigratePgSchema() receive `error` to fill; only the failed borrow needs a text of
// its own. `conn` is declared after `s`, so on a failed migration the lease ends before the pool
// it came from is destroyed.
std::unique_ptr<PgStorage> PgStorage::Open(const std::string& url, std::size_t connections,
                                           std::string& error) {
  std::unique_ptr<PgStorage> s(new PgStorage(url, connections));
  if (!s->pool_.Start(error)) return nullptr;
  auto conn = s->pool_.Borrow();
  if (!conn) {
    error = "no connection";
    return nullptr;
  }
  if (!MigratePgSchema(*conn, error)) return nullptr;
  return s;
}

PgStorage::PgStorage(const std::string& url, std::size_t connections)
    : pool_(url, connections, std::chrono::seconds(5)) {}

// The lease ends with the call, so two run() calls may use different connections: a lock or an
// open transaction cannot span them. Without a connection the caller gets a default PgResult, and
// nothing is logged here.
PgResult PgStorage::run(const char* sql, std::initializer_list<PgParam> params) {
  auto conn = pool_.Borrow();
  if (!conn) return {};
  auto r = conn->Run(sql, params);
  if (!r.ok()) LogFailure(r);
  return r;
}

// Collects the first column, so each query passed in selects the wanted name first. The status is
// not handed on: callers cannot tell "no match" from a failed query by the empty list.
std::vector<std::string> PgStorage::column(const char* sql, std::initializer_list<PgParam> params) {
  auto r = run(sql, params);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.str(i, 0));
  return out;
}

std::optional<Account> PgStorage::FindAccount(std::string_view name) {
  auto r =
      run("SELECT name, email, password_hash, verified, presence, mood, display_name, public_key, "
          "key_fingerprint FROM users WHERE name_key = $1",
          {Name(name)});
  if (r.rows() == 0) return std::nullopt;
  // The indices follow the order of the SELECT list above; a column added in the middle shifts all
  // those after it.
  Account a;
  a.name = r.str(0, 0);
  a.email = r.str(0, 1);
  a.passwordHash = r.str(0, 2);
  a.verified = r.boolean(0, 3);
  a.presence = r.str(0, 4);
  a.mood = r.str(0, 5);
  a.displayName = r.str(0, 6);
  a.publicKey = r.bytes(0, 7);
  a.keyFingerprint = r.str(0, 8);
  return a;
}

// The look-up, the removal of a lapsed account and the INSERT share one transaction, so a failed
// INSERT also brings the removed account back.
CreateAccountResult PgStorage::CreateAccount(const Account& account, std::int64_t now) {
  auto conn = pool_.Borrow();
  Transaction tx(conn);
  if (!tx) return CreateAccountResult::Failed;
  // An unverified account whose code ran out gives its name back.
  auto existing = tx.Run(
      "SELECT u.verified, c.expires_at FROM users u LEFT JOIN verification_codes c "
      "ON c.user_id = u.id WHERE u.name_key = $1 FOR UPDATE OF u",
      {Name(account.name)});
  // FOR UPDATE OF u locks the user row alone, as PostgreSQL cannot lock the nullable side of a
  // LEFT JOIN. A name without a row gives nothing to lock, so two nodes can both go on to the
  // INSERT; the constraint violation there decides between them.
  if (!existing.ok()) return CreateAccountResult::Failed;
  if (existing.rows() > 0) {
    // A code is still good in its last second: with expires_at 1000, a call at now = 1000 gets
    // NameTaken, and one at 1001 goes on to delete the old row.
    if (existing.boolean(0, 0) || existing.i64(0, 1) >= now) return CreateAccountResult::NameTaken;
    if (!tx.Run("DELETE FROM users WHERE name_key = $1", {Name(account.name)}).ok())
      return CreateAccountResult::Failed;
  }
  auto inserted = tx.Run(
      "INSERT INTO users (name, name_key, email, password_hash, verified, mood, created_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      {P::Text(account.name), Name(account.name), P::Text(account.email),
       P::Text(account.passwordHash), P::Bool(account.verified), P::Text(account.mood),
       P::Int(now)});
  // The check does not ask which constraint was hit, so a violation of another constraint on users
  // would be reported as NameTaken too.
  if (!inserted.ok())
    return IsConstraintViolation(inserted.sqlState()) ? CreateAccountResult::NameTaken
                                                      : CreateAccountResult::Failed;
  return tx.Commit() ? CreateAccountResult::Created : CreateAccountResult::Failed;
}

// False covers an unknown name as well as a failed statement.
bool PgStorage::DeleteAccount(std::string_view name) {
  return run("DELETE FROM users WHERE name_key = $1", {Name(name)}).affected() > 0;
}

// The user id comes from the SELECT, so an unknown name inserts nothing and the result is false. A
// user has at most one code: a second call overwrites hash and expiry, and the earlier code stops
// matching.
bool PgStorage::SetVerificationCode(std::string_view name, const VerificationCode& code) {
  return run("INSERT INTO verification_codes (user_id, code_hash, expires_at) "
             "SELECT id, $1, $2 FROM users WHERE name_key = $3 ON CONFLICT (user_id) "
             "DO UPDATE SET code_hash = EXCLUDED.code_hash, expires_at = EXCLUDED.expires_at",
             {P::Text(code.hash), P::Int(code.expiresAt), Name(name)})
             .affected() > 0;
}

// Returns the code whether or not it has run out; comparing expiresAt with the time is left to the
// caller.
std::optional<VerificationCode> PgStorage::FindVerificationCode(std::string_view name) {
  auto r =
      run("SELECT c.code_hash, c.expires_at FROM verification_codes c JOIN users u "
          "ON u.id = c.user_id WHERE u.name_key = $1",
          {Name(name)});
  if (r.rows() == 0) return std::nullopt;
  return VerificationCode{r.str(0, 0), r.i64(0, 1)};
}

// The flag and the removal of the code are committed together, so a verified account is not left
// with its code. An unknown name updates no row and returns false; a missing code is no failure,
// since only ok() is asked of the DELETE.
bool PgStorage::MarkVerified(std::string_view name) {
  auto conn = pool_.Borrow();
  Transaction tx(conn);
  if (!tx) return false;
  if (tx.Run("UPDATE users SET verified = true WHERE name_key = $1", {Name(name)}).affected() == 0)
    return false;
  if (!tx.Run("DELETE FROM verification_codes WHERE user_id = "
              "(SELECT id FROM users WHERE name_key = $1)",
              {Name(name)})
           .ok())
    return false;
  return tx.Commit();
}

// Reports whether the statement ran, so an unknown name also gives true.
bool PgStorage::SetPresence(std::string_view name, std::string_view presence) {
  return run("UPDATE users SET presence = $1 WHERE name_key = $2", {P::Text(presence), Name(name)})
      .ok();
}

bool PgStorage::SetMood(std::string_view name, std::string_view mood) {
  return run("UPDATE users SET mood = $1 WHERE name_key = $2", {P::Text(mood), Name(name)}).ok();
}

// Key and fingerprint change in one statement, so a reader cannot see the new key beside the old
// fingerprint.
bool PgStorage::SetPublicKey(std::string_view name, const std::vector<std::uint8_t>& key,
                             std::string_view fingerprint) {
  return run("UPDATE users SET public_key = $1, key_fingerprint = $2 WHERE name_key = $3",
             {P::Bytes(key), P::Text(fingerprint), Name(name)})
      .ok();
}

std::vector<std::string> PgStorage::SearchUsers(std::string_view text, std::string_view exclude,
                                                std::size_t limit) {
  std::string key = NameKey(text);
  // Prefix matches first, in byte order as in the embedded store: names are ASCII, so every key
  // that starts with `key` sorts below key + DEL.
  auto out = column(
      "SELECT name FROM users WHERE name_key COLLATE \"C\" >= $1 AND name_key COLLATE \"C\" < $2 "
      "AND name_key <> $3 ORDER BY name_key COLLATE \"C\" LIMIT $4",
      {P::Text(key), P::Text(key + '\x7f'), Name(exclude),
       P::Int(static_cast<std::int64_t>(limit))});
  // Trigrams need three characters, so a key such as "an" gets prefix matches only. Stopping at a
  // full list also keeps limit - out.size() below from wrapping around, as both are unsigned.
  if (key.size() < 3 || out.size() >= limit) return out;
  // Then inner matches from the trigram index. The text is matched literally: LIKE's own
  // characters are escaped.
  std::string pattern = "%";
  // The key a_b becomes %a\_b%; without the backslash the underscore would match any character,
  // and axb would be found too.
  for (char ch : key) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  // strpos > 1 leaves out names that begin with the key, which the first query covers, so no name
  // is listed twice. For "ann", annabel has position 1 and is skipped, while joanna has position 3
  // and is kept.
  auto inner = column(
      "SELECT name FROM users WHERE name_key LIKE $1 AND strpos(name_key, $2) > 1 "
      "AND name_key <> $3 ORDER BY name_key COLLATE \"C\" LIMIT $4",
      {P::Text(pattern), P::Text(key), Name(exclude),
       P::Int(static_cast<std::int64_t>(limit - out.size()))});
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// True only when a new row was stored. An unknown name on either side selects no pair, and a
// repeated request hits ON CONFLICT; both affect no rows.
bool PgStorage::AddFriendRequest(std::string_view from, std::string_view to) {
  return run("INSERT INTO friend_requests (from_id, to_id) SELECT f.id, t.id FROM users f, "
             "users t WHERE f.name_key = $1 AND t.name_key = $2 ON CONFLICT DO NOTHING",
             {Name(from), Name(to)})
             .affected() > 0;
}

bool PgStorage::HasFriendRequest(std::string_view from, std::string_view to) {
  return run("SELECT 1 FROM friend_requests r JOIN users f ON f.id = r.from_id JOIN users t ON "
             "t.id = r.to_id WHERE f.name_key = $1 AND t.name_key = $2",
             {Name(from), Name(to)})
             .rows() > 0;
}

namespace {
// An unknown name makes its subquery NULL, which equals nothing, so the statement succeeds without
// deleting.
constexpr const char* kUnrequest =
    "DELETE FROM friend_requests WHERE from_id = (SELECT id FROM users WHERE name_key = $1) "
    "AND to_id = (SELECT id FROM users WHERE name_key = $2)";
// Writes one direction only; AddFriendship runs it twice with the names swapped. A link that
// exists already is skipped, so repeating it does no harm.
constexpr const char* kLink =
    "INSERT INTO friendships (user_id, friend_id) SELECT x.id, y.id FROM users x, users y "
    "WHERE x.name_key = $1 AND y.name_key = $2 ON CONFLICT DO NOTHING";
}  // namespace

bool PgStorage::DeleteFriendRequest(std::string_view from, std::string_view to) {
  return run(kUnrequest, {Name(from), Name(to)}).ok();
}

std::vector<std::string> PgStorage::PendingRequestsTo(std::string_view to) {
  return column(
      "SELECT f.name FROM friend_requests r JOIN users f ON f.id = r.from_id JOIN users t ON "
      "t.id = r.to_id WHERE t.name_key = $1 ORDER BY r.seq",
      {Name(to)});
}

// Looks at the row from a to b alone, which is enough because AddFriendship stores both
// directions.
bool PgStorage::AreFriends(std::string_view a, std::string_view b) {
  return run("SELECT 1 FROM friendships s JOIN users x ON x.id = s.user_id JOIN users y ON "
             "y.id = s.friend_id WHERE x.name_key = $1 AND y.name_key = $2",
             {Name(a), Name(b)})
             .rows() > 0;
}

// Links both ways and clears the requests in both directions, since each user may have asked the
// other. The && chain stops at the first failed statement, and the Transaction then undoes the
// earlier ones.
bool PgStorage::AddFriendship(std::string_view a, std::string_view b) {
  auto conn = pool_.Borrow();
  Transaction tx(conn);
  if (!tx) return false;
  bool ok = tx.Run(kLink, {Name(a), Name(b)}).ok() && tx.Run(kLink, {Name(b), Name(a)}).ok() &&
            tx.Run(kUnrequest, {Name(a), Name(b)}).ok() &&
            tx.Run(kUnrequest, {Name(b), Name(a)}).ok();
  return ok && tx.Commit();
}

std::vector<std::string> PgStorage::FriendsOf(std::string_view name) {
  return column(
      "SELECT y.name FROM friendships s JOIN users x ON x.id = s.user_id JOIN users y ON "
      "y.id = s.friend_id WHERE x.name_key = $1 ORDER BY y.name_key COLLATE \"C\"",
      {Name(name)});
}

bool PgStorage::CreateGroup(const Group& group, std::string_view creator,
                            const std::vector<std::string>& members) {
  auto conn = pool_.Borrow();
  Transaction tx(conn);
  if (!tx) return false;
  // The creator's id comes from the SELECT, so an unknown creator inserts no conversation and the
  // call ends before any member is added.
  if (tx.Run("INSERT INTO conversations (id, name, creator_id) SELECT $1, $2, id FROM users "
             "WHERE name_key = $3",
             {P::Text(group.id), P::Text(group.name), Name(creator)})
          .affected() == 0)
    return false;
  // The creator always becomes a member. ON CONFLICT absorbs a creator who is also in `members`
  // and names listed twice; an unknown member selects no row and is passed over.
  std::vector<std::string> all(members);
  all.emplace_back(creator);
  for (const auto& m : all) {
    if (!tx.Run("INSERT INTO conversation_members (convo_id, user_id) SELECT $1, id FROM users "
                "WHERE name_key = $2 ON CONFLICT DO NOTHING",
                {P::Text(group.id), Name(m)})
             .ok())
      return false;
  }
  return tx.Commit();
}

std::optional<Group> PgStorage::FindGroup(std::string_view id) {
  auto r = run("SELECT id, name FROM conversations WHERE id = $1", {P::Text(id)});
  if (r.rows() == 0) return std::nullopt;
  return Group{r.str(0, 0), r.str(0, 1)};
}

std::vector<std::string> PgStorage::GroupMembers(std::string_view id) {
  return column(
      "SELECT u.name FROM conversation_members m JOIN users u ON u.id = m.user_id "
      "WHERE m.convo_id = $1 ORDER BY u.name_key COLLATE \"C\"",
      {P::Text(id)});
}

std::vector<Group> PgStorage::GroupsOf(std::string_view name) {
  auto r = run(
      "SELECT c.id, c.name FROM conversation_members m JOIN conversations c ON c.id = m.convo_id "
      "JOIN users u ON u.id = m.user_id WHERE u.name_key = $1 ORDER BY c.seq",
      {Name(name)});
  std::vector<Group> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(Group{r.str(i, 0), r.str(i, 1)});
  return out;
}

std::size_t PgStorage::CountGroupsOf(std::string_view name) {
  auto r =
      run("SELECT count(*) FROM conversation_members m JOIN users u ON u.id = m.user_id "
          "WHERE u.name_key = $1",
          {Name(name)});
  // count(*) yields one row even for a user without groups, so no rows means the query failed,
  // which is reported as 0 too.
  return r.rows() ? static_cast<std::size_t>(r.i64(0, 0)) : 0;
}

// out[i] answers entries[i]. An entry that is refused, or whose recipient is unknown, keeps its
// default Queued while the rest go on; a database failure returns an empty vector and stores none
// of them.
std::vector<Queued> PgStorage::Enqueue(const std::vector<QueueEntry>& entries,
                                       const QueueLimits& limits) {
  auto conn = pool_.Borrow();
  Transaction tx(conn);
  if (!tx) return {};
  // The recipients' rows are their queues' locks, taken in one order by every node, so that
  // nodes queueing for the same users take turns (exact bounds) and never deadlock.
  std::string keys = "{";
  // Builds a PostgreSQL array literal such as {"ann","bob"}, with quotes and backslashes escaped
  // so that a name cannot end its element early. A recipient listed twice is harmless to ANY.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) keys += ',';
    keys += '"';
    for (char ch : NameKey(entries[i].name)) {
      if (ch == '"' || ch == '\\') keys += '\\';
      keys += ch;
    }
    keys += '"';
  }
  keys += '}';
  auto locked = tx.Run(
      "SELECT name_key, id FROM users WHERE name_key = ANY($1::text[]) ORDER BY id FOR UPDATE",
      {P::Text(keys)});
  if (!locked.ok()) return {};
  std::unordered_map<std::string, std::string> ids;
  for (int i = 0; i < locked.rows(); ++i) ids.emplace(locked.str(i, 0), locked.str(i, 1));

  std::vector<Queued> out(entries.size());
  auto maxFrames = static_cast<std::int64_t>(limits.maxFrames);
  auto maxBytes = static_cast<std::int64_t>(limits.maxBytes);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const QueueEntry& e = entries[i];
    auto user = ids.find(NameKey(e.name));
    if (user == ids.end()) continue;
    const char* stranger = e.fromStranger ? "true" : "false";
    // Counts the recipient's frames of this entry's kind, stranger or not. It is asked afresh each
    // time because the transaction sees its own inserts: two entries for one user in the same
    // batch both count.
    auto share = [&] {
      return tx.Run(
          "SELECT count(*), coalesce(sum(bytes), 0) FROM offline_queue WHERE user_id = $1 AND "
          "from_stranger = $2",
          {P::Text(user->second), P::Text(stranger)});
    };
    // A frame larger than the whole allowance can never fit; if it were stored, the trimming below
    // would empty the queue and drop the new frame as well.
    if (e.frame.size() > (e.fromStranger ? limits.maxStrangerBytes : limits.maxBytes)) continue;
    if (e.fromStranger) {
      auto used = share();
      if (used.rows() == 0) return {};
      // Strangers are measured before the insert, hence the + 1: with maxStrangerFrames 20, a
      // queue holding 19 takes one more and a queue holding 20 refuses. Nothing old is dropped to
      // make room for them.
      if (used.i64(0, 0) + 1 > static_cast<std::int64_t>(limits.maxStrangerFrames) ||
          used.i64(0, 1) + static_cast<std::int64_t>(e.frame.size()) >
              static_cast<std::int64_t>(limits.maxStrangerBytes))
        continue;
      auto theirs = tx.Run(
          "SELECT count(*) FROM offline_queue WHERE user_id = $1 AND from_stranger AND "
          "stranger_key = $2",
          {P::Text(user->second), P::Text(e.sender)});
      if (theirs.rows() == 0) return {};
      if (theirs.i64(0, 0) + 1 > static_cast<std::int64_t>(limits.maxFramesPerStranger)) continue;
    }
    auto inserted = tx.Run(
        "INSERT INTO offline_queue (user_id, frame, bytes, from_stranger, stranger_key) VALUES "
        "($1, $2, $3, $4, nullif($5, '')) RETURNING id",
        {P::Text(user->second), P::Text(e.frame), P::Int(static_cast<std::int64_t>(e.frame.size())),
         P::Text(stranger), P::Text(e.fromStranger ? e.sender : std::string())});
    if (inserted.rows() == 0) return {};
    out[i].id = inserted.i64(0, 0);
    if (e.fromStranger) continue;
    // Measured after the insert, so the totals include the new frame.
    auto totals = share();
    if (totals.rows() == 0) return {};
    std::int64_t count = totals.i64(0, 0), bytes = totals.i64(0, 1);
    if (count <= maxFrames && bytes <= maxBytes) continue;
    auto oldest = tx.Run(
        "SELECT id, frame, bytes FROM offline_queue WHERE user_id = $1 AND NOT from_stranger "
        "ORDER BY id",
        {P::Text(user->second)});
    std::string victims = "{";
    // Drops from the oldest until both limits hold. With limits of 3 frames and 100 bytes and
    // sizes 40, 30, 20, 30, the totals are 4 and 120; dropping the first leaves 3 and 80, and the
    // loop stops.
    for (int r = 0; r < oldest.rows() && (count > maxFrames || bytes > maxBytes); ++r) {
      if (victims.size() > 1) victims += ',';
      victims += oldest.str(r, 0);
      out[i].droppedFrames.push_back(oldest.str(r, 1));
      --count;
      bytes -= oldest.i64(r, 2);
    }
    victims += '}';
    if (!tx.Run("DELETE FROM offline_queue WHERE id = ANY($1::bigint[])", {P::Text(victims)}).ok())
      return {};
  }
  // The ids and dropped frames are handed out only after the commit, so a caller does not act on
  // rows that were rolled back.
  if (!tx.Commit()) return {};
  return out;
}

// afterId is exclusive and serves as a cursor: with ids 4, 7, 9 and a limit of 1, afterId 4 gives
// frame 7, and passing 7 gives frame 9.
std::vector<QueuedFrame> PgStorage::QueuedFor(std::string_view name, std::int64_t afterId,
                                              std::size_t limit) {
  auto r =
      run("SELECT id, frame FROM offline_queue WHERE user_id = (SELECT id FROM users WHERE "
          "name_key = $1) AND id > $2 ORDER BY id LIMIT $3",
          {Name(name), P::Int(afterId), P::Int(static_cast<std::int64_t>(limit))});
  std::vector<QueuedFrame> out;
  out.reserve(static_cast<std::size_t>(r.rows()));
  for (int i = 0; i < r.rows(); ++i) out.push_back(QueuedFrame{r.i64(i, 0), r.str(i, 1)});
  return out;
}

// Deleting an id that is already gone also returns true, so a repeated call does no harm.
bool PgStorage::DeleteQueued(std::int64_t id) {
  return run("DELETE FROM offline_queue WHERE id = $1", {P::Int(id)}).ok();
}

}  // namespace velto::server
