/*
 * Keeps the connection of each user signed in to this process and passes frames to it. The hash of
 * the user key picks one of 64 shards; binding and unbinding lock that shard exclusively, while
 * lookups share it. Send and SendOrGiveBack take the connection out through Find and use it once
 * the lock is released, so delivery runs outside the shard lock.
 */
#include "server/relay/local_router.hpp"

#include <mutex>
#include <vector>

namespace velto::server {

LocalRouter::Shard& LocalRouter::shardOf(const std::string& userKey) const {
  return shards_[std::hash<std::string>{}(userKey) % kShards];
}

Client LocalRouter::Bind(const std::string& userKey, Client client) {
  Shard& s = shardOf(userKey);
  std::unique_lock lock(s.mu);
  Client& slot = s.clients[userKey];
  Client previous = std::move(slot);
  slot = std::move(client);
  return previous;
}

bool LocalRouter::Unbind(const std::string& userKey, const ClientState* client) {
  Shard& s = shardOf(userKey);
  std::unique_lock lock(s.mu);
  auto it = s.clients.find(userKey);
  // After a second sign-in the slot holds a newer connection, so a late Unbind for the old one
  // must leave it in place.
  if (it == s.clients.end() || it->second.get() != client) return false;
  s.clients.erase(it);
  return true;
}

Client LocalRouter::Find(const std::string& userKey) const {
  Shard& s = shardOf(userKey);
  std::shared_lock lock(s.mu);
  auto it = s.clients.find(userKey);
  return it == s.clients.end() ? nullptr : it->second;
}

bool LocalRouter::IsOnline(const std::string& userKey) const {
  return Find(userKey) != nullptr;
}

void LocalRouter::Send(const std::string& userKey, std::string frame,
                       std::function<void(bool)> done) {
  Client to = Find(userKey);
  if (!to) {
    if (done) done(false);
    return;
  }
  to->Deliver(std::move(frame), std::move(done));
}

void LocalRouter::SendOrGiveBack(const std::string& userKey, std::string frame,
                                 std::function<void(std::string)> unsent) {
  Client to = Find(userKey);
  if (!to) return unsent(std::move(frame));
  to->DeliverOrGiveBack(std::move(frame), std::move(unsent));
}

void LocalRouter::ForEach(const std::function<void(const Client&)>& f) const {
  // The callback runs outside the locks: it may send, close or look users up.
  std::vector<Client> all;
  // Shards are locked one after another, so a user who signs in during the walk may or may not be
  // listed.
  for (Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [key, client] : s.clients) all.push_back(client);
  }
  for (const auto& c : all) f(c);
}

}  // namespace velto::server
