#pragma once
// Without TLS to NATS, whoever can listen on the bus can capture a sealed message and publish it
// again while its time is still within the seal's skew. The filter remembers, per sending node,
// every message it let through until that message's time has left the window, and refuses a
// second sight. Memory is bounded: past kMaxPerNode remembered messages a node's oldest are
// forgotten and nothing sent at or before their time is accepted any more (only a message held up
// for longer than the node's busiest stretch of the window could be refused wrongly).
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velto::server {

class BusReplayFilter {
 public:
  using Id = std::array<unsigned char, 16>;
  // About 80 bytes each: a node that sends over a thousand messages a second for the whole
  // window costs some 2.5 MiB here; the nodes are those that hold the bus key, a handful.
  static constexpr std::size_t kMaxPerNode = std::size_t{1} << 15;
  static constexpr std::size_t kMaxNodes = 128;

  explicit BusReplayFilter(std::chrono::milliseconds window) : window_(window.count()) {}

  // True the first time `node`'s message `id`, sealed at `sentMillis`, is seen while in the window.
  bool FirstSight(std::string_view node, std::int64_t sentMillis, const Id& id,
                  std::int64_t nowMillis);

 private:
  struct IdHash {
    // The id is half a keyed MAC: uniformly spread, and nobody without the key can aim at a bucket.
    std::size_t operator()(const Id& id) const {
      std::size_t h;
      std::memcpy(&h, id.data(), sizeof h);
      return h;
    }
  };
  struct Node {
    std::unordered_set<Id, IdHash> seen;
    std::deque<std::pair<std::int64_t, Id>> order;  // as let through
    std::int64_t floor = INT64_MIN;                 // nothing sent at or before this is taken
    std::int64_t newest = INT64_MIN;
    std::int64_t lastHeard = 0;
  };
  void forgetOldest(Node& n);
  void forgetQuietestNode();

  const std::int64_t window_;
  std::mutex mu_;
  std::unordered_map<std::string, Node> nodes_;
  // A node whose record was dropped to make room starts again from this.
  std::int64_t forgottenFloor_ = INT64_MIN;
};

}  // namespace velto::server
