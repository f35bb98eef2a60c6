/*
 * Decides which mDNS senders are heard, how often, which of the addresses they name may be dialled
 * and which peers are reported. Sources and named addresses are reduced to one form and matched
 * against networks_, which must be set first, since with an empty list only loopback sources pass.
 * Rates are token buckets, one per source and one overall, while reported_ remembers recent
 * reports until they expire. Time is passed in by the caller.
 */
#include "mesh/mdns_admission.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>

namespace velto::p2p {
namespace {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool IsLoopback(const ip::address& a) {
  return a.is_loopback();
}

bool IsPrivateOrLinkLocal(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    // The mask 0xf0 covers 172.16 to 172.31: 20 & 0xf0 is 16 and matches, 32 & 0xf0 is 32 and does
    // not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto b = a.to_v6().to_bytes();
  // fc00::/7 for unique local addresses, fe80::/10 for link-local ones.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// The literal address of a plain TCP multiaddr, if it is one.
std::optional<ip::address> TcpAddress(const Multiaddr& m) {
  const auto tcp = m.Tcp();
  // Names, port 0 and addresses that still carry a peer ID are refused, so callers must strip the
  // peer part first.
  if (!tcp || tcp->isName || tcp->port == 0 || m.Peer()) return std::nullopt;
  const Bytes& v = m.parts()[0].value;
  if (m.parts()[0].code == proto::kIp4 && v.size() == 4)
    return ip::address_v4(ip::address_v4::bytes_type{v[0], v[1], v[2], v[3]});
  if (m.parts()[0].code == proto::kIp6 && v.size() == 16) {
    ip::address_v6::bytes_type b;
    std::copy(v.begin(), v.end(), b.begin());
    return Unmapped(ip::address_v6(b));
  }
  return std::nullopt;
}

unsigned PrefixOf(const sockaddr* mask) {
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = static_cast<unsigned>(std::popcount(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char byte : m->sin6_addr.s6_addr) bits += std::popcount(byte);
  }
  return bits;
}

}  // namespace

bool LocalNetwork::Contains(const ip::address& raw) const {
  const ip::address a = Unmapped(raw);
  // Families never match each other; the byte arrays compared below then have equal length.
  if (a.is_v4() != address.is_v4()) return false;
  auto matches = [&](const auto& x, const auto& y, unsigned bits) {
    for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
      const unsigned take = std::min(bits, 8u);
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  };
  if (a.is_v4()) return matches(a.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix);
  return matches(a.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix);
}

std::vector<LocalNetwork> ReadLocalNetworks() {
  std::vector<LocalNetwork> networks;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return networks;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an address or a netmask have nothing to match against.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    LocalNetwork n;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      n.address = ip::address_v4(ntohl(s->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::copy(std::begin(s->sin6_addr.s6_addr), std::end(s->sin6_addr.s6_addr), b.begin());
      n.address = ip::address_v6(b);
    } else {
      continue;
    }
    n.prefix = PrefixOf(i->ifa_netmask);
    networks.push_back(n);
  }
  freeifaddrs(list);
  return networks;
}

std::optional<LocalNetwork> MdnsAdmission::networkOf(const Address& a) const {
  for (const auto& n : networks_)
    if (n.Contains(a)) return n;
  return std::nullopt;
}

bool MdnsAdmission::SourceAllowed(const Address& raw) const {
  const Address a = Unmapped(raw);
  if (IsLoopback(a)) return true;
  // A private address alone is not enough: it must also fall within a network this host is
  // attached to.
  return IsPrivateOrLinkLocal(a) && networkOf(a).has_value();
}

bool MdnsAdmission::take(Bucket& b, double burst, std::chrono::milliseconds refill,
                         Clock::time_point now) {
  if (now > b.last) {
    // Tokens build up in fractions: with a refill of 500 ms, 750 ms earn 1.5. The sum is capped at
    // the burst, so a long silence saves up no more than that.
    const double earned =
        std::chrono::duration<double>(now - b.last) / std::chrono::duration<double>(refill);
    b.tokens = std::min(burst, b.tokens + earned);
    b.last = now;
  }
  // A refusal costs nothing, and what was earned so far stays in the bucket.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

bool MdnsAdmission::TakeAnswer(const Address& raw, Clock::time_point now) {
  const Address source = Unmapped(raw);
  auto it = sources_.find(source);
  if (it == sources_.end()) {
    if (sources_.size() >= limits_.maxSources) {
      // Makes room by dropping the source whose bucket was brought up to date longest ago, which
      // keeps the map within maxSources.
      auto oldest = std::min_element(sources_.begin(), sources_.end(), [](auto& x, auto& y) {
        return x.second.last < y.second.last;
      });
      sources_.erase(oldest);
    }
    // A new source starts with a full bucket.
    it = sources_.emplace(source, Bucket{limits_.sourceBurst, now}).first;
  }
  if (!totalStarted_) {
    total_ = Bucket{limits_.totalBurst, now};
    totalStarted_ = true;
  }
  // The source's own rate is checked first, so answers beyond it do not use up the tokens shared
  // by all sources.
  if (!take(it->second, limits_.sourceBurst, limits_.sourceRefill, now)) return false;
  return take(total_, limits_.totalBurst, limits_.totalRefill, now);
}

std::vector<Multiaddr> MdnsAdmission::UsableAddrs(const Address& raw,
                                                  const std::vector<Multiaddr>& named) const {
  const Address source = Unmapped(raw);
  const bool fromLoopback = IsLoopback(source);
  const auto sourceNetwork = networkOf(source);
  std::vector<Multiaddr> usable;
  for (const auto& m : named) {
    if (usable.size() >= limits_.maxAddrsPerPeer) break;
    const auto a = TcpAddress(m);
    if (!a) continue;
    bool ok = false;
    // Loopback has to be tested before the private ranges, which do not include it; otherwise it
    // would be dropped even for a loopback source.
    if (IsLoopback(*a)) {
      // Another machine naming loopback would have us dial ourselves.
      ok = fromLoopback;
    } else if (!IsPrivateOrLinkLocal(*a)) {
      ok = false;
    } else if (a->is_v6() && a->to_v6().is_link_local()) {
      ok = false;  // unusable without the interface, which a multiaddr does not carry
    } else if (fromLoopback) {
      // A sender on this host may name an address on any of the host's networks.
      ok = networkOf(*a).has_value();
    } else if (a->is_v4() == source.is_v4()) {
      ok = sourceNetwork && sourceNetwork->Contains(*a);
    } else {
      // An IPv6 address named over IPv4: on one of our own IPv6 networks.
      ok = networkOf(*a).has_value();
    }
    // Duplicates are skipped, so they do not count towards maxAddrsPerPeer.
    if (ok && std::find(usable.begin(), usable.end(), m) == usable.end()) usable.push_back(m);
  }
  return usable;
}

bool MdnsAdmission::TakeReport(const std::string& peer, const Address& raw, Clock::time_point now) {
  const Address source = Unmapped(raw);
  // Expired entries go first, so whatever remains was reported within the interval and counts
  // against the limits below.
  std::erase_if(reported_,
                [&](const auto& e) { return now - e.second.when >= limits_.peerReportInterval; });
  if (reported_.count(peer) || reported_.size() >= limits_.maxReportedPeers) return false;
  const auto bySource = std::count_if(reported_.begin(), reported_.end(),
                                      [&](const auto& e) { return e.second.source == source; });
  if (static_cast<std::size_t>(bySource) >= limits_.maxPeersPerSource) return false;
  // Recorded only on acceptance. Repeats do not renew the time, so a peer that keeps answering is
  // reported again once the interval has passed since its last report.
  reported_.emplace(peer, Report{now, source});
  return true;
}

}  // namespace velto::p2p
