#pragma once
// How a node reaches users signed in on other nodes. The frame handler routes to its own
// connections first and hands everything else to this; without one, a node is alone.
#include <functional>
#include <string>
#include <string_view>

namespace velto::server {

// What the router needs of the frame handler of its node. Called on bus threads.
class NodeUsers {
 public:
  virtual ~NodeUsers() = default;
  // True when a connection of this node took the frame.
  virtual bool DeliverHere(const std::string& userKey, std::string frame) = 0;
  virtual bool HereNow(const std::string& userKey) = 0;
  // The user signed in on another node later than here.
  virtual void SignedInElsewhere(const std::string& userKey) = 0;
  // Envelopes may have been stored for users of this node while it could not be reached.
  virtual void OfferQueues() = 0;
};

class ClusterRouter {
 public:
  virtual ~ClusterRouter() = default;

  // Starts taking messages for this node's users.
  virtual void Start(NodeUsers& here) = 0;
  // A sign-in on this node: listens for the user and makes every other node let it go.
  virtual void Claim(const std::string& userKey) = 0;
  // The user's connection here has ended (not when it was taken over by a newer sign-in).
  virtual void Release(const std::string& userKey) = 0;
  // A frame for a user not signed in on this node. `done(true)` once another node's connection
  // took it, `done(false)` when no node has the user or the nodes could not be asked; runs
  // once, possibly at once on the calling thread.
  virtual void Deliver(const std::string& userKey, std::string_view frame,
                       std::function<void(bool delivered)> done) = 0;
  // Best effort, no answer.
  virtual void Relay(const std::string& userKey, std::string_view frame) = 0;
  virtual void IsOnline(const std::string& userKey, std::function<void(bool online)> done) = 0;
  // Something was stored for a user that no node had: whoever has the user now offers it.
  virtual void QueuedForAbsent() = 0;
};

}  // namespace velto::server
