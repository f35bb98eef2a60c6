#pragma once
// Budgets for what peers can make the host hold: memory really allocated for them (buffered
// stream data, queued outbound frames), inbound streams and streams per protocol, counted per
// connection, per peer and for the whole host. A reservation either fits every level or is
// refused and changes nothing. Single-threaded: everything runs on the host's executor.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "mesh/bytes.hpp"

namespace velto::p2p {

struct ResourceLimits {
  std::size_t connMemory = 6 * 1024 * 1024;
  std::size_t peerMemory = 8 * 1024 * 1024;
  std::size_t systemMemory = 256 * 1024 * 1024;
  std::size_t connInboundStreams = 64;
  std::size_t peerInboundStreams = 96;
  std::size_t systemInboundStreams = 4096;
  // Open inbound streams a peer may hold per protocol; protocols not listed take the default.
  std::map<std::string, std::size_t> peerStreamsPerProtocol{
      {"/ipfs/ping/1.0.0", 2},
      {"/ipfs/id/1.0.0", 4},
      {"/ipfs/id/push/1.0.0", 4},
      {"/ipfs/kad/1.0.0", 16},
      {"/libp2p/circuit/relay/0.2.0/stop", 8},
      {"/velto/signal/1.0.0", 4},
  };
  std::size_t peerStreamsPerProtocolDefault = 8;
};

// Heap a queued or buffered chunk costs beyond its bytes (allocator header, container slot).
inline constexpr std::size_t kChunkOverhead = 64;

struct ResourceUsage {
  std::size_t memory = 0;
  std::size_t inboundStreams = 0;
  bool operator==(const ResourceUsage&) const = default;
};

class ResourceManager;

// One connection's share. Released in full when it is destroyed, so a connection that ends in
// any way gives back what it held.
class ConnectionScope {
 public:
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

  // The connection's peer, once the handshake has proved it; charges move to the peer's account.
  void SetPeer(const Bytes& peer);
  bool ReserveMemory(std::size_t n);
  void ReleaseMemory(std::size_t n);
  bool AddInboundStream();
  void RemoveInboundStream();
  // A negotiated inbound stream of `protocol`; refused past the peer's allowance for it.
  bool AddProtocolStream(const std::string& protocol);
  void RemoveProtocolStream(const std::string& protocol);

  const ResourceUsage& usage() const { return usage_; }
  const ResourceLimits& limits() const;

 private:
  friend class ResourceManager;
  explicit ConnectionScope(std::shared_ptr<ResourceManager> manager)
      : manager_(std::move(manager)) {}
  std::shared_ptr<ResourceManager> manager_;
  Bytes peer_;
  ResourceUsage usage_;
  std::map<std::string, std::size_t> protocols_;
};

class ResourceManager : public std::enable_shared_from_this<ResourceManager> {
 public:
  static std::shared_ptr<ResourceManager> Create(ResourceLimits limits = {});
  std::unique_ptr<ConnectionScope> OpenConnection();

  const ResourceLimits& limits() const { return limits_; }
  const ResourceUsage& system() const { return system_; }
  ResourceUsage Peer(const Bytes& peer) const;
  std::size_t PeersTracked() const { return peers_.size(); }
  std::size_t Connections() const { return connections_; }
  // False once any release took back more than was reserved, or a total went past a limit.
  bool Consistent() const { return consistent_; }

 private:
  friend class ConnectionScope;
  explicit ResourceManager(ResourceLimits limits) : limits_(std::move(limits)) {}
  struct PeerAccount {
    ResourceUsage usage;
    std::map<std::string, std::size_t> protocols;
    std::size_t connections = 0;
  };
  PeerAccount* AccountOf(const Bytes& peer);
  void Drop(const Bytes& peer);
  void Take(std::size_t& counter, std::size_t n);
  std::size_t ProtocolLimit(const std::string& protocol) const;

  ResourceLimits limits_;
  ResourceUsage system_;
  std::map<Bytes, PeerAccount> peers_;
  std::size_t connections_ = 0;
  bool consistent_ = true;
};

}  // namespace velto::p2p
