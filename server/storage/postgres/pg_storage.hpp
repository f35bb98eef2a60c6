#pragma once
// The store for several nodes: PostgreSQL through a pool of libpq connections, every statement
// prepared per connection, multi-statement changes in transactions. Safe from any thread.
#include <memory>
#include <string>

#include "server/storage/postgres/pg_pool.hpp"
#include "server/storage/storage.hpp"

namespace velto::server {

class PgStorage final : public Storage {
 public:
  // Connects, migrates the schema and returns the store; null with `error` when that fails.
  static std::unique_ptr<PgStorage> Open(const std::string& url, std::size_t connections,
                                         std::string& error);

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
  std::vector<QueuedFrame> QueuedFor(std::string_view name, std::int64_t afterId,
                                     std::size_t limit) override;
  bool DeleteQueued(std::int64_t id) override;
  bool Available() const override { return pool_.Reachable(); }

 private:
  PgStorage(const std::string& url, std::size_t connections);
  // Runs one statement on a borrowed connection; a failed one is logged unless it is an
  // expected constraint answer.
  PgResult run(const char* sql, std::initializer_list<PgParam> params);
  std::vector<std::string> column(const char* sql, std::initializer_list<PgParam> params);

  PgPool pool_;
};

}  // namespace velto::server
