#pragma once
// Routing between nodes over NATS. Each node subscribes to one subject per user signed in on it,
// "vuruz.user.<hex of the user's name key>"; whoever holds the user answers there. So the NATS
// server's own interest graph is the sessions map: a frame sent as a request reaches the node
// that holds the user and is acknowledged once it is on that user's connection, and "no
// responders" means that no node has the user.
//
// Messages on a user's subject start with one letter and a line feed:
//   d  a frame to deliver; answered "ok" when a connection took it, "gone" when not
//   r  a frame to relay with no answer wanted (typing, call signalling, presence)
//   p  is the user here? answered "ok" or "gone"
//   k  a newer sign-in, followed by its stamp: a node whose sign-in is older lets the user go
// "vuruz.queues" asks every node to offer its users what the store holds for them; a node sends
// it when it queued for a user that no node had, and when its link to NATS came back.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/cluster_router.hpp"
#include "server/nats_bus.hpp"

namespace velto::server {

class NatsRouter final : public ClusterRouter, public BusSink {
 public:
  NatsRouter(std::unique_ptr<NatsBus> bus, std::string nodeId);
  ~NatsRouter() override;

  void Start(NodeUsers& here) override;
  void Claim(const std::string& userKey) override;
  void Release(const std::string& userKey) override;
  void Deliver(const std::string& userKey, std::string_view frame,
               std::function<void(bool delivered)> done) override;
  void Relay(const std::string& userKey, std::string_view frame) override;
  void IsOnline(const std::string& userKey, std::function<void(bool online)> done) override;
  void QueuedForAbsent() override;

  const std::string& NodeId() const { return nodeId_; }

  void OnBusMessage(std::string_view subject, std::string_view data,
                    const std::string& reply) override;

 private:
  static std::string subjectOf(const std::string& userKey);
  std::string newStamp();

  std::unique_ptr<NatsBus> bus_;
  std::string nodeId_;
  NodeUsers* here_ = nullptr;
  NatsBus::Subscription queues_ = nullptr;

  struct Held {
    NatsBus::Subscription sub = nullptr;
    std::string stamp;  // when the user signed in here; later stamps win
  };
  std::mutex mu_;
  std::unordered_map<std::string, Held> held_;
  std::uint64_t lastNanos_ = 0;
};

}  // namespace velto::server
