#pragma once
// A peer built from the mesh's own pieces that says only what a test tells it to: raw yamux
// frames over a real Noise channel, from a chosen local address (127.0.0.0/8 gives each test
// peer an address of its own), so the node's limits per address can be seen at work.
#include <memory>
#include <string>

#include "mesh/identity_key.hpp"
#include "mesh/multiaddr.hpp"
#include "mesh/noise_channel.hpp"
#include "mesh/upgrader.hpp"
#include "mesh/yamux_frame.hpp"

namespace velto::p2p::testing {

// A TCP connection to `to` from the local address `from`.
Task<tcp::socket> ConnectFrom(const std::string& from, const Multiaddr& to);

// A whole honest upgrade from `from` (Noise and yamux, not yet started), for peers that behave.
Task<UpgradedConnection> UpgradeFrom(const std::string& from, const Multiaddr& to,
                                     const Ed25519Identity& identity);

class HostilePeer {
 public:
  // Secures a connection to `to` (which names its peer) and selects yamux, as the dialer.
  static Task<std::unique_ptr<HostilePeer>> Connect(const std::string& from, const Multiaddr& to,
                                                    const Ed25519Identity& identity);
  // One yamux frame; Data frames carry `payload` (the header says `length` whatever it holds).
  Task<> Frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
               ByteView payload = {});
  // Opens stream `id` and proposes `protocol` on it, with `after` behind the proposal.
  Task<> OpenStream(std::uint32_t id, const std::string& protocol, ByteView after = {});
  Task<> Write(ByteView raw) { return channel_->Write(raw); }
  Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) { return channel_->ReadSome(buffer); }
  // Reads frames until the node closes (true) or `limit` passes (false); Data payload skipped.
  Task<bool> ReadUntilClosed(std::chrono::milliseconds limit,
                             std::vector<YamuxHeader>* frames = nullptr);
  void Abort() { channel_->Abort(); }

 private:
  explicit HostilePeer(std::unique_ptr<NoiseChannel> channel) : channel_(std::move(channel)) {}
  std::unique_ptr<NoiseChannel> channel_;
};

}  // namespace velto::p2p::testing
