/*
 * Decides whether a sealed bus message is heard for the first time, keeping ids and send times per
 * node under one mutex. FirstSight finds or creates the node's record, drops expired entries, then
 * tests the floor and the ids before it remembers the message. When room runs out, the two
 * forgetting helpers raise a floor, so what is no longer remembered is refused rather than
 * accepted twice.
 */
#include "server/cluster/bus_replay_filter.hpp"

#include <algorithm>

namespace velto::server {

void BusReplayFilter::forgetOldest(Node& n) {
  n.floor = std::max(n.floor, n.order.front().first);
  n.seen.erase(n.order.front().second);
  n.order.pop_front();
}

void BusReplayFilter::forgetQuietestNode() {
  auto quietest = std::min_element(nodes_.begin(), nodes_.end(), [](const auto& a, const auto& b) {
    return a.second.lastHeard < b.second.lastHeard;
  });
  // The newest time counts too, or messages of the dropped node could pass again once it got a
  // fresh record.
  forgottenFloor_ = std::max({forgottenFloor_, quietest->second.floor, quietest->second.newest});
  nodes_.erase(quietest);
}

bool BusReplayFilter::FirstSight(std::string_view node, std::int64_t sentMillis, const Id& id,
                                 std::int64_t nowMillis) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(std::string(node));
  if (it == nodes_.end()) {
    if (nodes_.size() >= kMaxNodes) forgetQuietestNode();
    it = nodes_.emplace(std::string(node), Node{}).first;
    it->second.floor = forgottenFloor_;
  }
  Node& n = it->second;
  n.lastHeard = nowMillis;
  // What was sealed before the window opened cannot pass the seal's own check any more.
  while (!n.order.empty() && n.order.front().first < nowMillis - window_) {
    n.seen.erase(n.order.front().second);
    n.order.pop_front();
  }
  if (sentMillis <= n.floor) return false;
  if (n.seen.contains(id)) return false;
  if (n.order.size() >= kMaxPerNode) forgetOldest(n);
  n.seen.insert(id);
  n.order.emplace_back(sentMillis, id);
  n.newest = std::max(n.newest, sentMillis);
  return true;
}

}  // namespace velto::server
