#pragma once
// A peer and the addresses it can be reached at, as the DHT hands them out.
#include <vector>

#include "mesh/multiaddr.hpp"

namespace velto::p2p {

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

}  // namespace velto::p2p
