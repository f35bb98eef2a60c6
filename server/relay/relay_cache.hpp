#pragma once
// What relaying needs to know without asking storage: each user's friends (by name key, with
// the registered spelling) and each group's members. Entries are filled from storage on a miss
// and changed in place when the frame handler changes friendships or groups; a node that learns
// of a change made elsewhere calls Forget. Sharded like the router, so lookups of different users
// do not wait on each other; a shard that grows past its bound is emptied and refills on demand.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velto::server {

// Name key to registered spelling.
using FriendSet = std::map<std::string, std::string>;
using MemberList = std::vector<std::string>;

class RelayCache {
 public:
  // Taken before reading storage for a Put: a change between the two makes the Put a no-op, so
  // a slow read never overwrites a newer change with older rows.
  using Ticket = std::uint64_t;

  // Null when not cached.
  std::shared_ptr<const FriendSet> Friends(const std::string& userKey) const;
  Ticket FriendsTicket(const std::string& userKey) const;
  void PutFriends(const std::string& userKey, FriendSet friends, Ticket ticket);
  // Adds b to a's friends when a's entry is cached.
  void AddFriend(const std::string& aKey, const std::string& bKey, const std::string& bName);
  void ForgetFriends(const std::string& userKey);

  std::shared_ptr<const MemberList> Members(const std::string& groupId) const;
  Ticket MembersTicket(const std::string& groupId) const;
  void PutMembers(const std::string& groupId, MemberList members, Ticket ticket);
  void ForgetMembers(const std::string& groupId);

 private:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kMaxPerShard = 4096;
  template <class T>
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const T>> entries;
    Ticket generation = 0;  // bumped by every change
  };
  template <class T>
  using Shards = std::array<Shard<T>, kShards>;

  template <class T>
  static std::shared_ptr<const T> get(const Shards<T>& shards, const std::string& key);
  template <class T>
  static Ticket ticket(const Shards<T>& shards, const std::string& key);
  template <class T>
  static void put(Shards<T>& shards, const std::string& key, std::shared_ptr<const T> value,
                  Ticket ticket);
  template <class T>
  static void forget(Shards<T>& shards, const std::string& key);

  Shards<FriendSet> friends_;
  Shards<MemberList> members_;
};

}  // namespace velto::server
