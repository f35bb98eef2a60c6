#pragma once
// How far an address of ours may travel. A peer reached on a public address learns only our
// public and relayed addresses; one on a private network (RFC 1918, CGNAT, IPv6 ULA, link-local)
// may also learn our private ones; loopback addresses go only to peers on loopback. So nothing
// that names a user's LAN or machine leaves it through identify or the DHT.
#include <vector>

#include "mesh/multiaddr.hpp"

namespace velto::p2p {

enum class AddrScope { kLoopback, kPrivate, kPublic };

// The scope of the address's leading ip4/ip6 part. DNS names count as public; so does an
// address without an IP part (nothing says it is local). Unspecified addresses count as
// loopback: they name no reachable place, so they go only where everything goes.
AddrScope ScopeOf(const Multiaddr& addr);

// Relayed addresses (with /p2p-circuit) travel as far as the relay's own address in front.
bool IsRelayed(const Multiaddr& addr);

// The scope of a connection's remote end. A relayed connection counts as public: the peer may
// be anywhere.
AddrScope RemoteScopeOf(const Multiaddr& remoteAddr);

// True when `own` may be told to a peer in `remote` scope.
bool MayTell(const Multiaddr& own, AddrScope remote);

// The addresses of `own` that may be told to a peer in `remote` scope, in order.
std::vector<Multiaddr> AddrsFor(const std::vector<Multiaddr>& own, AddrScope remote);

}  // namespace velto::p2p
