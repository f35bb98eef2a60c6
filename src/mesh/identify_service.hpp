#pragma once
// "/ipfs/id/1.0.0": the side that accepts the stream describes itself in one message and
// closes. The host asks every new connection's peer and keeps its listen addresses.
#include <memory>

#include "mesh/host.hpp"

namespace velto::p2p {

inline constexpr char kIdentifyProtocol[] = "/ipfs/id/1.0.0";
inline constexpr char kIdentifyPushProtocol[] = "/ipfs/id/push/1.0.0";
inline constexpr char kIdentifyProtocolVersion[] = "ipfs/0.1.0";

// Serves identify and accepts identify pushes (a peer's update of what it told us).
void RegisterIdentify(Host& host);
// Asks the peer of `conn`; failures leave `conn->identified` unset.
Task<> RunIdentify(std::shared_ptr<Host> host, std::shared_ptr<Connection> conn);

// Sends the peer of `conn` what identify would answer now, when our addresses have changed
// (a relay reservation came or went). Skips peers that do not list the push protocol; failures
// are ignored.
Task<> PushIdentify(std::shared_ptr<Host> host, std::shared_ptr<Connection> conn);

// The uvarint-prefixed message read until the sender closes, at most 8 KiB.
Task<IdentifyMessage> ReadIdentify(ByteStream& stream);

}  // namespace velto::p2p
