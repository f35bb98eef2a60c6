#pragma once
// Which connection each signed-in user is on, and the way a frame reaches a user. A multi-node
// edition answers for users signed in on other nodes; the local one knows this process.
//
// Threading: every call is safe from any thread at any time (io threads, storage workers) and
// never blocks on storage or the network. Relaying between two users must not serialise with
// other pairs: lookups take at most a shard's shared lock. `Send` completes asynchronously; its
// `done` runs exactly once, on whatever thread learns the outcome, and must not block.
#include <functional>
#include <memory>
#include <string>

#include "server/relay/client_state.hpp"

namespace velto::server {

// What a router that spans several nodes tells the frame handler of its node, from the router's
// own threads.
class RouterEvents {
 public:
  virtual ~RouterEvents() = default;
  // The user of `client` signed in on another node later; its binding here is gone already.
  virtual void TakenOver(const Client& client) = 0;
  // Another node stored envelopes in the offline queue of a user signed in here.
  virtual void QueueGrew(const std::string& userKey) = 0;
  // Friends of a user, or members of a group, changed on another node.
  virtual void Changed(const std::string& nameOrGroupId) = 0;
  // The user was signed in on a node that fell silent (killed, cut off): for this node's users
  // it is offline now.
  virtual void LostWithNode(const std::string& userKey) = 0;
  // A user taken for gone that way turned out to be still signed in on its node.
  virtual void FoundAgain(const std::string& userKey) = 0;
};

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
  // At sign-in the frame waits until the user's offline queue is handed over (see
  // ClientState::Deliver): what was queued first is read first.
  virtual void Send(const std::string& userKey, std::string frame,
                    std::function<void(bool written)> done = {}) = 0;
  // Like Send; a frame that is not written comes back to `unsent` (which must not block).
  virtual void SendOrGiveBack(const std::string& userKey, std::string frame,
                              std::function<void(std::string frame)> unsent) {
    auto copy = std::make_shared<std::string>(frame);
    Send(userKey, std::move(frame), [copy, u = std::move(unsent)](bool written) {
      if (!written) u(std::move(*copy));
    });
  }
  // Every connection signed in on this node.
  virtual void ForEach(const std::function<void(const Client&)>& f) const = 0;

  // For a router spanning several nodes; a single node has nobody to tell.
  virtual void Listen(RouterEvents& events) {}
  // Envelopes were queued for the user (who may be signed in on another node).
  virtual void Queued(const std::string& userKey) {}
  // Friends of a user, or members of a group, changed here.
  virtual void Changed(const std::string& nameOrGroupId) {}
};

}  // namespace velto::server
