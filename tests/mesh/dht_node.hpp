#pragma once
// One of our mesh nodes with a Kademlia DHT on it, on its own event loop and listening on
// loopback, for the DHT tests and benchmark.
#include <memory>
#include <optional>

#include "mesh/io_thread.hpp"
#include "mesh/kad_dht.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {

class DhtNode {
 public:
  explicit DhtNode(KadOptions options = {}, Ed25519Identity identity = Ed25519Identity::Generate(),
                   HostOptions hostOptions = TestNode::LoopbackOptions()) {
    io_.Call([&] {
      host_ = Host::Create(io_.executor(), identity, hostOptions);
      host_->Start();
      dht_ = KadDht::Create(host_, options);
      dht_->Start();
    });
  }
  ~DhtNode() {
    io_.Call([&] {
      dht_->Stop();
      host_->Stop();
    });
    io_.Call([&] {
      dht_.reset();
      host_.reset();
    });
    io_.Stop();
  }
  DhtNode(const DhtNode&) = delete;
  DhtNode& operator=(const DhtNode&) = delete;

  Host& host() { return *host_; }
  KadDht& dht() { return *dht_; }
  PeerInfo Info() { return {host_->Id(), host_->ListenAddrs()}; }
  Multiaddr Addr() { return host_->ListenAddrs().at(0).WithPeer(host_->Id()); }
  template <typename T>
  T Run(Task<T> task) {
    return io_.Run(std::move(task));
  }
  template <typename F>
  auto Call(F f) {
    return io_.Call(std::move(f));
  }
  std::size_t TableSize() {
    return Call([&] { return dht_->RoutingTableSize(); });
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
    }(*dht_, host_->Id(), key));
  }

 private:
  IoThread io_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<KadDht> dht_;
};

}  // namespace velto::p2p::testing
