#pragma once
// Resolves /dnsaddr/<domain> multiaddrs: the TXT records at _dnsaddr.<domain> hold
// "dnsaddr=<multiaddr>" entries, which may be /dnsaddr/ again. Queries go to the system's
// name servers (/etc/resolv.conf) over UDP, and over TCP when the answer was truncated.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mesh/asio_types.hpp"
#include "mesh/multiaddr.hpp"

namespace velto::p2p {

struct DnsaddrOptions {
  // Empty: the name servers of /etc/resolv.conf (127.0.0.1 when it names none).
  std::vector<asio::ip::udp::endpoint> servers;
  std::chrono::milliseconds queryTimeout{5000};
  int maxDepth = 4;
};

// The name servers /etc/resolv.conf lists, in order.
std::vector<asio::ip::udp::endpoint> SystemNameServers(
    const std::string& resolvConf = "/etc/resolv.conf");

// The dialable addresses `addr` stands for. Anything but /dnsaddr/ comes back as it is; entries
// whose trailing /p2p/ names another peer than `addr` does are left out. Unreachable servers
// or missing records give an empty list, never an exception.
Task<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr, DnsaddrOptions options = {});

}  // namespace velto::p2p
