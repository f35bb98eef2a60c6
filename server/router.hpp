#pragma once
// Which connection each signed-in user is on, and the way a frame reaches a user. A multi-node
// edition answers for users signed in on other nodes; the local one knows this process.
//
// Threading: every call is safe from any thread at any time (io threads, storage workers) and
// never blocks on storage or the network. Relaying between two users must not serialise with
// other pairs: lookups take at most a shard's shared lock. `Send` completes asynchronously; its
// `done` runs exactly once, on whatever thread learns the outcome, and must not block.
#include <functional>
#include <string>

#include "server/client_state.hpp"

namespace velto::server {

class Router {
 public:
  virtual ~Router() = default;
  // Makes `client` the user's connection, replacing any earlier one, which is returned (null
  // when there was none on this node) for the caller to kick.
  virtual Client Bind(const std::string& userKey, Client client) = 0;
  // Removes the binding only when it still points at `client`; true when it did.
  virtual bool Unbind(const std::string& userKey, const ClientState* client) = 0;
  // The user's connection on this node; null when the user is not signed in here.
  virtual Client Find(const std::string& userKey) const = 0;
  // Whether the user is signed in anywhere.
  virtual bool IsOnline(const std::string& userKey) const = 0;
  // Writes one frame to the user's connection. `done(true)` once it is on the wire, `done(false)`
  // when the user is not signed in or the write failed, so the caller can queue it instead.
  virtual void Send(const std::string& userKey, std::string frame,
                    std::function<void(bool written)> done = {}) = 0;
  // Every connection signed in on this node.
  virtual void ForEach(const std::function<void(const Client&)>& f) const = 0;
};

}  // namespace velto::server
