/*
 * Sorts addresses by how far they reach and filters our own by what a given peer may learn.
 * RemoteScopeOf gives the scope of the peer's end, and AddrsFor keeps each address that MayTell
 * allows for that scope. The functions hold no state.
 */
#include "mesh/address_scope.hpp"

#include <algorithm>
#include <array>

namespace velto::p2p {
namespace {

AddrScope ScopeOfIp4(const std::uint8_t* v) {
  if (v[0] == 127 || (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0))
    return AddrScope::kLoopback;
  const bool isPrivate = v[0] == 10 || (v[0] == 172 && (v[1] & 0xf0) == 16) ||
                         (v[0] == 192 && v[1] == 168) ||
                         (v[0] == 100 && (v[1] & 0xc0) == 64) ||  // CGNAT 100.64/10
                         (v[0] == 169 && v[1] == 254);            // link-local
  return isPrivate ? AddrScope::kPrivate : AddrScope::kPublic;
}

AddrScope ScopeOfIp6(const std::uint8_t* v) {
  const bool zeroPrefix = std::all_of(v, v + 10, [](std::uint8_t b) { return b == 0; });
  // IPv4-mapped (::ffff:a.b.c.d): the IPv4 address decides.
  if (zeroPrefix && v[10] == 0xff && v[11] == 0xff) return ScopeOfIp4(v + 12);
  const bool zeroTo15 = std::all_of(v, v + 15, [](std::uint8_t b) { return b == 0; });
  if (zeroTo15 && (v[15] == 1 || v[15] == 0)) return AddrScope::kLoopback;  // ::1 and ::
  if ((v[0] & 0xfe) == 0xfc) return AddrScope::kPrivate;                    // ULA fc00::/7
  if (v[0] == 0xfe && (v[1] & 0xc0) == 0x80) return AddrScope::kPrivate;    // fe80::/10
  return AddrScope::kPublic;
}

}  // namespace

AddrScope ScopeOf(const Multiaddr& addr) {
  // Must come first, since an empty address has no front part to look at.
  if (addr.empty()) return AddrScope::kPublic;
  const MultiaddrPart& first = addr.parts().front();
  if (first.code == proto::kIp4 && first.value.size() == 4) return ScopeOfIp4(first.value.data());
  if (first.code == proto::kIp6 && first.value.size() == 16) return ScopeOfIp6(first.value.data());
  return AddrScope::kPublic;
}

bool IsRelayed(const Multiaddr& addr) {
  // The circuit part follows the relay's address, so looking at the leading part alone would miss
  // it.
  return std::any_of(addr.parts().begin(), addr.parts().end(),
                     [](const MultiaddrPart& p) { return p.code == proto::kP2pCircuit; });
}

AddrScope RemoteScopeOf(const Multiaddr& remoteAddr) {
  if (IsRelayed(remoteAddr)) return AddrScope::kPublic;
  return ScopeOf(remoteAddr);
}

bool MayTell(const Multiaddr& own, AddrScope remote) {
  // A relayed address leads with the relay's own address, which is scoped like any other.
  switch (ScopeOf(own)) {
    case AddrScope::kPublic:
      return true;
    case AddrScope::kPrivate:
      // Loopback peers are on this machine, so they may learn private addresses too.
      return remote != AddrScope::kPublic;
    case AddrScope::kLoopback:
      return remote == AddrScope::kLoopback;
  }
  return false;
}

std::vector<Multiaddr> AddrsFor(const std::vector<Multiaddr>& own, AddrScope remote) {
  std::vector<Multiaddr> out;
  for (const auto& a : own)
    if (MayTell(a, remote)) out.push_back(a);
  return out;
}

}  // namespace velto::p2p
