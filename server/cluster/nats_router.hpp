#pragma once
// The router of a node among several, joined by NATS. Users signed in here are kept in a local
// router; everyone else is reached over the bus. Every subject ends with the id of the node that
// publishes on it, and a message is obeyed only when that id, the bus seal's node (nats_bus.hpp)
// and whatever node the message names agree: a node speaks only for itself.
//
//   vuruz.user.<hex of the user key>.<node>  each node subscribes (with .*) for each user signed
//     in on it. The NATS server's interest graph is the sessions map: a frame sent there as a
//     request reaches the node that holds the user and is answered once it is on the user's
//     connection, and "no responders" means no node has the user. Messages start with a letter
//     and a line feed:
//       d<frame>  deliver, answered "ok" (written) or "gone"
//       r<frame>  relay, no answer wanted
//       k<stamp>  a newer sign-in: a node whose sign-in is older lets the user go
//       q         the user's offline queue grew: the node that has the user hands it over
//   vuruz.sessions.<node>  "+<stamp> <node> <key>" when a user signs in, "=…" the same when
//     announced again, "-<node> <key>" when the user leaves; every node keeps a copy, so IsOnline
//     never waits for the network. A stamp is wall-clock nanoseconds and the node id, so all
//     nodes agree which sign-in is newest.
//   vuruz.nodes.<node>  each node's heartbeat, once a second; the users of a node unheard for
//     three seconds are taken for offline.
//   vuruz.sync.<node>  "<node>": a node that starts or gets its link back asks every node to
//     announce its users again (the others first forget what they knew of the sender's), and to
//     offer its users what was queued while the bus was away.
//   vuruz.changed.<node>  a user or group whose friends or members changed: caches drop it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/cluster/nats_bus.hpp"
#include "server/relay/local_router.hpp"
#include "server/relay/router.hpp"

namespace velto::server {

class NatsRouter final : public Router, public BusSink {
 public:
  NatsRouter(std::unique_ptr<NatsBus> bus, std::string nodeId);
  ~NatsRouter() override;

  Client Bind(const std::string& userKey, Client client) override;
  bool Unbind(const std::string& userKey, const ClientState* client) override;
  Client Find(const std::string& userKey) const override;
  bool IsOnline(const std::string& userKey) const override;
  void Send(const std::string& userKey, std::string frame, std::function<void(bool)> done) override;
  void ForEach(const std::function<void(const Client&)>& f) const override;
  void Listen(RouterEvents& events) override;
  void Queued(const std::string& userKey) override;
  void Changed(const std::string& nameOrGroupId) override;

  // Leaves the bus; nothing reaches the listener afterwards.
  void Shutdown();
  const std::string& NodeId() const { return nodeId_; }

  void OnBusMessage(std::string_view subject, std::string_view data, const std::string& reply,
                    std::string_view node, std::int64_t sentMillis) override;

 private:
  // `shared` under this node's id.
  bool publish(const std::string& shared, std::string_view data);
  static std::string subjectOf(const std::string& userKey, std::string_view node);
  static std::string keyOfSubject(std::string_view subject);
  void refuse(std::string_view subject, std::string_view node);
  std::string newStamp();
  void announce(const std::string& userKey, const std::string& stamp, bool again);
  // False when the message names another node than the one that sent it.
  bool onSessions(std::string_view data, std::string_view from);
  void onTakeOver(const std::string& userKey, std::string_view stamp);
  void beat();

  std::unique_ptr<NatsBus> bus_;
  const std::string nodeId_;
  LocalRouter local_;
  RouterEvents* events_ = nullptr;
  std::vector<NatsBus::Subscription> shared_;

  // Users signed in here: their subscription and sign-in stamp.
  struct Held {
    NatsBus::Subscription sub = nullptr;
    std::string stamp;
  };
  std::mutex heldMu_;
  std::unordered_map<std::string, Held> held_;
  std::uint64_t lastNanos_ = 0;

  // Users signed in on other nodes, and when each node was last heard.
  struct Elsewhere {
    std::string node;
    std::string stamp;
  };
  mutable std::shared_mutex othersMu_;
  std::unordered_map<std::string, Elsewhere> others_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> nodesSeen_;

  std::mutex beatMu_;
  std::condition_variable beatWake_;
  bool stopping_ = false;
  std::thread beater_;  // heartbeats and the sweep of silent nodes; joined by Shutdown
};

}  // namespace velto::server
