/*
 * Keeps the books on memory and inbound streams for connections, peers and the whole host. A
 * ConnectionScope records its own share and applies the same change to the host totals and, once
 * SetPeer has run, to the peer's account. Reservations test the limits before any counter moves.
 * Destroying the scope returns what is left of its share, and a counter asked for more than it
 * holds clears the consistency flag.
 */
#include "mesh/resource_manager.hpp"

namespace velto::p2p {

// The private constructor rules out make_shared; shared ownership must exist before
// OpenConnection, which calls shared_from_this.
std::shared_ptr<ResourceManager> ResourceManager::Create(ResourceLimits limits) {
  return std::shared_ptr<ResourceManager>(new ResourceManager(std::move(limits)));
}

std::unique_ptr<ConnectionScope> ResourceManager::OpenConnection() {
  ++connections_;
  return std::unique_ptr<ConnectionScope>(new ConnectionScope(shared_from_this()));
}

ResourceUsage ResourceManager::Peer(const Bytes& peer) const {
  auto it = peers_.find(peer);
  return it == peers_.end() ? ResourceUsage{} : it->second.usage;
}

// Returns null while the connection has no peer set, so callers then charge the connection and the
// host alone.
ResourceManager::PeerAccount* ResourceManager::AccountOf(const Bytes& peer) {
  if (peer.empty()) return nullptr;
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

void ResourceManager::Drop(const Bytes& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  // The last connection takes the account with it. Its usage must have been given back by then, so
  // anything left over marks the books as inconsistent.
  if (--it->second.connections == 0) {
    if (!(it->second.usage == ResourceUsage{})) consistent_ = false;
    peers_.erase(it);
  }
}

// Clamps instead of wrapping: taking 5 from a counter of 3 leaves 0, not a huge unsigned value,
// and records the mismatch.
void ResourceManager::Take(std::size_t& counter, std::size_t n) {
  if (n > counter) {
    consistent_ = false;
    counter = 0;
  } else {
    counter -= n;
  }
}

std::size_t ResourceManager::ProtocolLimit(const std::string& protocol) const {
  auto it = limits_.peerStreamsPerProtocol.find(protocol);
  return it == limits_.peerStreamsPerProtocol.end() ? limits_.peerStreamsPerProtocolDefault
                                                    : it->second;
}

ConnectionScope::~ConnectionScope() {
  auto& m = *manager_;
  auto* peer = m.AccountOf(peer_);
  m.Take(m.system_.memory, usage_.memory);
  m.Take(m.system_.inboundStreams, usage_.inboundStreams);
  if (peer) {
    m.Take(peer->usage.memory, usage_.memory);
    m.Take(peer->usage.inboundStreams, usage_.inboundStreams);
    for (const auto& [protocol, n] : protocols_) m.Take(peer->protocols[protocol], n);
    std::erase_if(peer->protocols, [](auto& p) { return p.second == 0; });
    // Comes last because it may erase the account that `peer` points to, and it expects this
    // scope's share to be gone already.
    m.Drop(peer_);
  }
  m.Take(m.connections_, 1);
}

const ResourceLimits& ConnectionScope::limits() const {
  return manager_->limits_;
}

void ConnectionScope::SetPeer(const Bytes& peer) {
  // The first peer sticks: a second call would count this connection twice, while the destructor
  // drops it once.
  if (!peer_.empty() || peer.empty()) return;
  peer_ = peer;
  auto& account = manager_->peers_[peer_];
  ++account.connections;
  // What was held during the handshake now counts for the peer too.
  account.usage.memory += usage_.memory;
  account.usage.inboundStreams += usage_.inboundStreams;
  for (const auto& [protocol, n] : protocols_) account.protocols[protocol] += n;
}

bool ConnectionScope::ReserveMemory(std::size_t n) {
  auto& m = *manager_;
  const auto& l = m.limits_;
  auto* peer = m.AccountOf(peer_);
  if (usage_.memory + n > l.connMemory || m.system_.memory + n > l.systemMemory ||
      (peer && peer->usage.memory + n > l.peerMemory))
    return false;
  usage_.memory += n;
  m.system_.memory += n;
  if (peer) peer->usage.memory += n;
  return true;
}

void ConnectionScope::ReleaseMemory(std::size_t n) {
  auto& m = *manager_;
  if (auto* peer = m.AccountOf(peer_)) m.Take(peer->usage.memory, n);
  m.Take(m.system_.memory, n);
  m.Take(usage_.memory, n);
}

bool ConnectionScope::AddInboundStream() {
  auto& m = *manager_;
  const auto& l = m.limits_;
  auto* peer = m.AccountOf(peer_);
  // With the default limits, a peer with 64 streams on one connection gets 32 on a second; the
  // peer limit of 96 then refuses the next, although that connection is below 64.
  if (usage_.inboundStreams >= l.connInboundStreams ||
      m.system_.inboundStreams >= l.systemInboundStreams ||
      (peer && peer->usage.inboundStreams >= l.peerInboundStreams))
    return false;
  ++usage_.inboundStreams;
  ++m.system_.inboundStreams;
  if (peer) ++peer->usage.inboundStreams;
  return true;
}

void ConnectionScope::RemoveInboundStream() {
  auto& m = *manager_;
  if (auto* peer = m.AccountOf(peer_)) m.Take(peer->usage.inboundStreams, 1);
  m.Take(m.system_.inboundStreams, 1);
  m.Take(usage_.inboundStreams, 1);
}

bool ConnectionScope::AddProtocolStream(const std::string& protocol) {
  auto& m = *manager_;
  auto* peer = m.AccountOf(peer_);
  // The peer's count spans all its connections; before the peer is known, only this connection's
  // own count is there to test.
  std::size_t held = peer ? peer->protocols[protocol] : protocols_[protocol];
  if (held >= m.ProtocolLimit(protocol)) return false;
  ++protocols_[protocol];
  if (peer) ++peer->protocols[protocol];
  return true;
}

void ConnectionScope::RemoveProtocolStream(const std::string& protocol) {
  auto& m = *manager_;
  auto it = protocols_.find(protocol);
  if (it == protocols_.end() || it->second == 0) {
    m.consistent_ = false;
    return;
  }
  if (--it->second == 0) protocols_.erase(it);
  if (auto* peer = m.AccountOf(peer_)) {
    auto p = peer->protocols.find(protocol);
    if (p == peer->protocols.end()) {
      m.consistent_ = false;
      return;
    }
    m.Take(p->second, 1);
    if (p->second == 0) peer->protocols.erase(p);
  }
}

}  // namespace velto::p2p
