#pragma once
// Turns a connection into a secured, multiplexed one: multistream-select "/noise", the Noise
// handshake, multistream-select "/yamux/1.0.0", then a yamux session (not yet started). The
// connection is a TCP socket or any other byte stream (a relayed circuit).
#include <chrono>
#include <memory>
#include <optional>

#include "mesh/identity_key.hpp"
#include "mesh/yamux_session.hpp"

namespace velto::p2p {

struct UpgradedConnection {
  std::shared_ptr<YamuxSession> session;
  PeerId remotePeer;
};

// `expected` is checked against the identity the peer proves (dialer side). The connection is
// dropped when the whole upgrade takes longer than `timeout`.
Task<UpgradedConnection> UpgradeOutbound(tcp::socket socket, const Ed25519Identity& identity,
                                         std::optional<PeerId> expected,
                                         std::chrono::milliseconds timeout);
Task<UpgradedConnection> UpgradeInbound(tcp::socket socket, const Ed25519Identity& identity,
                                        std::chrono::milliseconds timeout);
Task<UpgradedConnection> UpgradeOutbound(std::unique_ptr<ByteStream> raw, asio::any_io_executor ex,
                                         const Ed25519Identity& identity,
                                         std::optional<PeerId> expected,
                                         std::chrono::milliseconds timeout);
Task<UpgradedConnection> UpgradeInbound(std::unique_ptr<ByteStream> raw, asio::any_io_executor ex,
                                        const Ed25519Identity& identity,
                                        std::chrono::milliseconds timeout);

}  // namespace velto::p2p
