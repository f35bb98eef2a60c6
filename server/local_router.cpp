/*
 * Maps each user key to the connection that holds it, in memory and without a lock.
 */
#include "server/local_router.hpp"

namespace velto::server {

Client LocalRouter::Bind(const std::string& userKey, Client client) {
  // A new key gets a null slot here, so the caller gets null back.
  Client& slot = clients_[userKey];
  Client previous = std::move(slot);
  slot = std::move(client);
  return previous;
}

bool LocalRouter::Unbind(const std::string& userKey, const ClientState* client) {
  auto it = clients_.find(userKey);
  // A replaced connection that unbinds late fails the pointer comparison and leaves its successor
  // bound.
  if (it == clients_.end() || it->second.get() != client) return false;
  clients_.erase(it);
  return true;
}

Client LocalRouter::Find(const std::string& userKey) const {
  auto it = clients_.find(userKey);
  return it == clients_.end() ? nullptr : it->second;
}

void LocalRouter::ForEach(const std::function<void(const Client&)>& f) const {
  for (const auto& [key, client] : clients_) f(client);
}

}  // namespace velto::server
