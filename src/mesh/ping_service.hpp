#pragma once
// "/ipfs/ping/1.0.0": the listener echoes 32-byte blocks until the dialer closes.
#include <chrono>

#include "mesh/host.hpp"

namespace velto::p2p {

inline constexpr char kPingProtocol[] = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPingBlock = 32;

void RegisterPing(Host& host);
// One round trip on a new stream; throws P2PError when the echo differs or fails.
Task<std::chrono::microseconds> PingPeer(Host& host, const PeerId& peer);

}  // namespace velto::p2p
