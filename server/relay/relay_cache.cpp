/*
 * Caches friend sets and member lists in two sharded maps served by the same template helpers. A
 * caller that misses takes a ticket, loads the rows and offers them with that ticket; the put is
 * dropped if the shard has changed in between. Values are const behind shared pointers, so a
 * reader can go on using one after its entry is replaced or erased.
 */
#include "server/relay/relay_cache.hpp"

#include <mutex>

namespace velto::server {

namespace {
std::size_t shardIndex(const std::string& key, std::size_t n) {
  return std::hash<std::string>{}(key) % n;
}
}  // namespace

template <class T>
std::shared_ptr<const T> RelayCache::get(const Shards<T>& shards, const std::string& key) {
  const auto& s = shards[shardIndex(key, kShards)];
  std::shared_lock lock(s.mu);
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

template <class T>
RelayCache::Ticket RelayCache::ticket(const Shards<T>& shards, const std::string& key) {
  const auto& s = shards[shardIndex(key, kShards)];
  std::shared_lock lock(s.mu);
  return s.generation;
}

template <class T>
void RelayCache::put(Shards<T>& shards, const std::string& key, std::shared_ptr<const T> value,
                     Ticket ticket) {
  auto& s = shards[shardIndex(key, kShards)];
  std::unique_lock lock(s.mu);
  // The generation belongs to the shard, not the key: if the ticket is 5 and another key of this
  // shard is forgotten, it becomes 6 and this value is dropped too, at the cost of one more miss.
  if (s.generation != ticket) return;
  // Replacing a cached key does not grow the map, so only a new key empties a full shard.
  if (s.entries.size() >= kMaxPerShard && !s.entries.count(key)) s.entries.clear();
  s.entries[key] = std::move(value);
}

template <class T>
void RelayCache::forget(Shards<T>& shards, const std::string& key) {
  auto& s = shards[shardIndex(key, kShards)];
  std::unique_lock lock(s.mu);
  // Bumped even when the key is not cached, because a load of the old rows may be under way.
  ++s.generation;
  s.entries.erase(key);
}

std::shared_ptr<const FriendSet> RelayCache::Friends(const std::string& userKey) const {
  return get(friends_, userKey);
}

RelayCache::Ticket RelayCache::FriendsTicket(const std::string& userKey) const {
  return ticket(friends_, userKey);
}

void RelayCache::PutFriends(const std::string& userKey, FriendSet friends, Ticket t) {
  put(friends_, userKey, std::make_shared<const FriendSet>(std::move(friends)), t);
}

void RelayCache::AddFriend(const std::string& aKey, const std::string& bKey,
                           const std::string& bName) {
  auto& s = friends_[shardIndex(aKey, kShards)];
  std::unique_lock lock(s.mu);
  // Comes before the early return for the same reason as in forget.
  ++s.generation;
  auto it = s.entries.find(aKey);
  if (it == s.entries.end()) return;
  // Entries are shared with readers: copy, change, replace.
  auto changed = std::make_shared<FriendSet>(*it->second);
  (*changed)[bKey] = bName;
  it->second = std::move(changed);
}

void RelayCache::ForgetFriends(const std::string& userKey) {
  forget(friends_, userKey);
}

std::shared_ptr<const MemberList> RelayCache::Members(const std::string& groupId) const {
  return get(members_, groupId);
}

RelayCache::Ticket RelayCache::MembersTicket(const std::string& groupId) const {
  return ticket(members_, groupId);
}

void RelayCache::PutMembers(const std::string& groupId, MemberList members, Ticket t) {
  put(members_, groupId, std::make_shared<const MemberList>(std::move(members)), t);
}

void RelayCache::ForgetMembers(const std::string& groupId) {
  forget(members_, groupId);
}

}  // namespace velto::server
