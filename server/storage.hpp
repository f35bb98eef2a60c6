#pragma once
// What the server keeps between runs: accounts, friendships, requests, groups and the offline
// queue. User names are matched ignoring case everywhere; results carry the registered spelling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::server {

struct Account {
  std::string name;  // as registered
  std::string email;
  std::string passwordHash;
  bool verified = false;
  std::string presence;  // last chosen presence text; empty until the first choice
  std::string mood;
  std::string displayName;
  std::vector<std::uint8_t> publicKey;
  std::string keyFingerprint;
};

struct VerificationCode {
  std::string hash;  // see verification_code.hpp
  std::int64_t expiresAt = 0;
};

struct Group {
  std::string id;
  std::string name;
};

struct QueuedFrame {
  std::int64_t id = 0;
  std::string frame;
};

enum class CreateAccountResult { Created, NameTaken, Failed };

class Storage {
 public:
  virtual ~Storage() = default;

  virtual std::optional<Account> FindAccount(std::string_view name) = 0;
  // An unverified account whose code has expired before `now` gives way to the new one.
  virtual CreateAccountResult CreateAccount(const Account& account, std::int64_t now) = 0;
  virtual bool DeleteAccount(std::string_view name) = 0;
  virtual bool SetVerificationCode(std::string_view name, const VerificationCode& code) = 0;
  virtual std::optional<VerificationCode> FindVerificationCode(std::string_view name) = 0;
  // Marks the account verified and forgets its code.
  virtual bool MarkVerified(std::string_view name) = 0;

  virtual bool SetPresence(std::string_view name, std::string_view presence) = 0;
  virtual bool SetMood(std::string_view name, std::string_view mood) = 0;
  virtual bool SetPublicKey(std::string_view name, const std::vector<std::uint8_t>& key,
                            std::string_view fingerprint) = 0;

  // Names containing `text` ignoring case, prefix matches first, without `exclude`.
  virtual std::vector<std::string> SearchUsers(std::string_view text, std::string_view exclude,
                                               std::size_t limit) = 0;

  // False when the request already exists (or cannot be stored).
  virtual bool AddFriendRequest(std::string_view from, std::string_view to) = 0;
  virtual bool HasFriendRequest(std::string_view from, std::string_view to) = 0;
  virtual bool DeleteFriendRequest(std::string_view from, std::string_view to) = 0;
  // Requesters of unanswered requests to `to`, oldest first.
  virtual std::vector<std::string> PendingRequestsTo(std::string_view to) = 0;
  virtual bool AreFriends(std::string_view a, std::string_view b) = 0;
  virtual bool AddFriendship(std::string_view a, std::string_view b) = 0;
  virtual std::vector<std::string> FriendsOf(std::string_view name) = 0;

  // False when the id is taken.
  virtual bool CreateGroup(const Group& group, std::string_view creator,
                           const std::vector<std::string>& members) = 0;
  virtual std::optional<Group> FindGroup(std::string_view id) = 0;
  virtual std::vector<std::string> GroupMembers(std::string_view id) = 0;
  virtual std::vector<Group> GroupsOf(std::string_view name) = 0;

  // Appends to the user's queue; when it holds more than `maxPerUser`, the oldest are dropped and
  // their number returned in `dropped`. Returns the new row's id, or 0 on failure.
  virtual std::int64_t Enqueue(std::string_view name, std::string_view frame,
                               std::size_t maxPerUser, std::size_t& dropped) = 0;
  virtual std::vector<QueuedFrame> QueuedFor(std::string_view name) = 0;
  virtual bool DeleteQueued(std::int64_t id) = 0;
};

}  // namespace velto::server
