#pragma once
// What the server keeps between runs: accounts, friendships, requests, groups and the offline
// queue. User names are matched ignoring case everywhere; results carry the registered spelling.
//
// Threading: every call may block (disk, network round trips), so none is ever made on an io
// thread. The frame handler calls a Storage only from its storage workers and slow-work threads,
// several of them at once: an implementation must be safe for concurrent calls. Each call is
// one unit: a call that writes several rows writes all of them or none (a failed COMMIT is rolled
// back), and once it returns success the rows survive a crash of the process.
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

// One envelope for one user's offline queue.
struct QueueEntry {
  std::string name;           // the recipient
  std::string frame;          // the encoded envelope, as it will be written to the recipient
  bool fromStranger = false;  // sent by someone who is not the recipient's friend
  std::string sender;         // with fromStranger: the stranger's name key
};

// How much one user's queue may hold. Envelopes of friends (and groups and the server) fill the
// queue up to maxFrames/maxBytes, the oldest giving way beyond. Strangers have a small share of
// their own next to it: they never push a friend's envelope out, and once their share is full a
// stranger's new envelope is refused instead. One stranger holds at most maxFramesPerStranger of
// that share, so one who floods it leaves room for the others.
struct QueueLimits {
  std::size_t maxFrames = 1000;
  std::size_t maxBytes = 8 * 1024 * 1024;
  std::size_t maxStrangerFrames = 20;
  std::size_t maxStrangerBytes = 256 * 1024;
  std::size_t maxFramesPerStranger = 5;
};

struct Queued {
  std::int64_t id = 0;                     // the new row
  std::vector<std::string> droppedFrames;  // older entries removed to make room, oldest first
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

  // Names containing `text` ignoring case, prefix matches first, without `exclude`. Answered
  // from an index: texts shorter than three characters find prefix matches only.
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
  virtual std::size_t CountGroupsOf(std::string_view name) = 0;

  // Appends every entry to its recipient's queue in one transaction, then trims each touched
  // queue to `limits` from its oldest end (an entry bigger than the byte bound alone is refused);
  // a stranger's entry that does not fit the strangers' share is refused, nothing trimmed.
  // The result has one element per entry, in order (id 0: that entry was refused); empty when
  // the transaction failed and nothing was stored.
  virtual std::vector<Queued> Enqueue(const std::vector<QueueEntry>& entries,
                                      const QueueLimits& limits) = 0;
  // Up to `limit` entries of the user's queue with ids above `afterId`, oldest first. Reading
  // removes nothing: the frame handler deletes a row once it is written, or, for a client that
  // acknowledges, once the client says it holds it.
  virtual std::vector<QueuedFrame> QueuedFor(std::string_view name, std::int64_t afterId,
                                             std::size_t limit) = 0;
  virtual bool DeleteQueued(std::int64_t id) = 0;

  // False while the store cannot be reached (a database server that is down), so that an
  // empty answer is not taken for "no such account".
  virtual bool Available() const { return true; }
};

}  // namespace velto::server
