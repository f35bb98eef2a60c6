/*
 * Keeps accounts, friendships, groups and offline queues behind the Storage interface in one
 * SQLite database. An object comes only from Open, since the constructor is private and takes a
 * database handle; callers then work through the overrides, whose contracts stand in storage.hpp.
 * Available is not overridden, so it keeps the base's answer of true.
 */
#pragma once
// The embedded store: one SQLite file in WAL mode with synchronous=FULL (a confirmed write
// survives a crash), one connection shared under a mutex, every statement prepared once with ?
// parameters. Safe to call from several threads; calls run one at a time.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/storage/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace velto::server {

class SqliteStorage final : public Storage {
 public:
  // Opens (creating when needed) the database file; ":memory:" gives a private in-memory store.
  static std::unique_ptr<SqliteStorage> Open(const std::string& path, std::string& error);
  // The members are raw SQLite pointers that no member destructor frees. Order matters:
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement is not finalized, so
  // statements go before the connection.
  ~SqliteStorage() override;

  std::optional<Account> FindAccount(std::string_view name) override;
  CreateAccountResult CreateAccount(const Account& account, std::int64_t now) override;
  bool DeleteAccount(std::string_view name) override;
  bool SetVerificationCode(std::string_view name, const VerificationCode& code) override;
  std::optional<VerificationCode> FindVerificationCode(std::string_view name) override;
  bool MarkVerified(std::string_view name) override;
  bool SetPresence(std::string_view name, std::string_view presence) override;
  bool SetMood(std::string_view name, std::string_view mood) override;
  bool SetPublicKey(std::string_view name, const std::vector<std::uint8_t>& key,
                    std::string_view fingerprint) override;
  std::vector<std::string> SearchUsers(std::string_view text, std::string_view exclude,
                                       std::size_t limit) override;
  bool AddFriendRequest(std::string_view from, std::string_view to) override;
  bool HasFriendRequest(std::string_view from, std::string_view to) override;
  bool DeleteFriendRequest(std::string_view from, std::string_view to) override;
  std::vector<std::string> PendingRequestsTo(std::string_view to) override;
  bool AreFriends(std::string_view a, std::string_view b) override;
  bool AddFriendship(std::string_view a, std::string_view b) override;
  std::vector<std::string> FriendsOf(std::string_view name) override;
  bool CreateGroup(const Group& group, std::string_view creator,
                   const std::vector<std::string>& members) override;
  std::optional<Group> FindGroup(std::string_view id) override;
  std::vector<std::string> GroupMembers(std::string_view id) override;
  std::vector<Group> GroupsOf(std::string_view name) override;
  std::size_t CountGroupsOf(std::string_view name) override;
  std::vector<Queued> Enqueue(const std::vector<QueueEntry>& entries,
                              const QueueLimits& limits) override;
  // Pages by id: with rows 4, 7 and 9 queued, afterId 4 and limit 1 give row 7, and passing 7 next
  // gives row 9.
  std::vector<QueuedFrame> QueuedFor(std::string_view name, std::int64_t afterId,
                                     std::size_t limit) override;
  bool DeleteQueued(std::int64_t id) override;

 private:
  class Query;
  explicit SqliteStorage(sqlite3* db);
  bool exec(const char* sql);
  bool commit();
  bool hasColumn(const char* table, const char* column);
  bool hasTable(const char* table);
  sqlite3_stmt* prepare(const char* sql);
  bool simpleWrite(const char* sql, std::string_view a, std::string_view b);
  std::vector<std::string> names(const char* sql, std::string_view a);

  // Not recursive: a method that holds it must not call another one that locks it, or the thread
  // deadlocks.
  std::mutex mu_;
  sqlite3* db_;
  // Keyed by the pointer, not the text: a lookup hits only for the same address. Pass string
  // literals; a reused buffer holding new SQL would find the statement of the old text.
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace velto::server
