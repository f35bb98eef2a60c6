#pragma once
// One of our mesh nodes with a Kademlia DHT on it, for the DHT tests and benchmark.
#include <memory>

#include "chat/p2p/kad_dht.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {

class DhtNode {
 public:
  explicit DhtNode(KadOptions options = {}) {
    dht_ = node_.io().Call([&] {
      auto dht = KadDht::Create(node_.host().shared_from_this(), options);
      dht->Start();
      return dht;
    });
  }
  ~DhtNode() {
    node_.io().Call([&] {
      dht_->Stop();
      dht_.reset();
    });
  }
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  TestNode& node() { return node_; }
  Host& host() { return node_.host(); }
  KadDht& dht() { return *dht_; }
  PeerInfo Info() { return {host().Id(), host().ListenAddrs()}; }
  template <typename T>
  T Run(Task<T> task) {
    return node_.Run(std::move(task));
  }
  template <typename F>
  auto Call(F f) {
    return node_.io().Call(std::move(f));
  }

  // The first provider of `key` other than this node, or nullopt.
  std::optional<PeerInfo> FirstProvider(const Bytes& key) {
    return Run([](KadDht& dht, PeerId self, Bytes key) -> Task<std::optional<PeerInfo>> {
      std::optional<PeerInfo> found;
      co_await dht.FindProviders(key, [&](const PeerInfo& p) {
        if (p.id == self) return true;
        found = p;
        return false;
      });
      co_return found;
    }(*dht_, host().Id(), key));
  }

 private:
  TestNode node_;
  std::shared_ptr<KadDht> dht_;
};

}  // namespace velto::p2p::testing
