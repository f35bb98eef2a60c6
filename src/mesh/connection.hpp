#pragma once
// One secured, multiplexed connection to a peer, and what the peer told us about itself.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "mesh/identify_message.hpp"
#include "mesh/multiaddr.hpp"
#include "mesh/yamux_session.hpp"

namespace velto::p2p {

struct Connection {
  PeerId remotePeer;
  Multiaddr remoteAddr;
  bool outbound = false;
  std::shared_ptr<YamuxSession> session;
  std::optional<IdentifyMessage> identified;  // set once identify has answered
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::string addrGroup;  // remote address group of an inbound TCP connection, for its limit
};

}  // namespace velto::p2p
