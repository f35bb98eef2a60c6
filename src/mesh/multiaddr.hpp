#pragma once
// Multiaddrs in binary (uvarint code ‖ value, repeated) and text ("/ip4/1.2.3.4/tcp/4001").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/bytes.hpp"
#include "mesh/peer_id.hpp"

namespace velto::p2p {

namespace proto {
inline constexpr std::uint64_t kIp4 = 4;
inline constexpr std::uint64_t kTcp = 6;
inline constexpr std::uint64_t kIp6 = 41;
inline constexpr std::uint64_t kDns = 53;
inline constexpr std::uint64_t kDns4 = 54;
inline constexpr std::uint64_t kDns6 = 55;
inline constexpr std::uint64_t kDnsaddr = 56;
inline constexpr std::uint64_t kUdp = 273;
inline constexpr std::uint64_t kP2pCircuit = 290;
inline constexpr std::uint64_t kP2p = 421;
inline constexpr std::uint64_t kTls = 448;
inline constexpr std::uint64_t kQuic = 460;
inline constexpr std::uint64_t kQuicV1 = 461;
inline constexpr std::uint64_t kWs = 477;
inline constexpr std::uint64_t kWss = 478;
}  // namespace proto

// Longer or more deeply nested addresses are refused: no real transport needs them, and a peer
// could otherwise make us keep megabytes in one address.
inline constexpr std::size_t kMaxMultiaddrBytes = 1024;
inline constexpr std::size_t kMaxMultiaddrParts = 16;

struct MultiaddrPart {
  std::uint64_t code = 0;
  Bytes value;
  bool operator==(const MultiaddrPart&) const = default;
};

// Where a plain TCP dial goes: a literal address or a DNS name, and the port.
struct TcpTarget {
  std::string host;
  std::uint16_t port = 0;
  bool isName = false;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static std::optional<Multiaddr> FromBytes(ByteView bytes);
  static std::optional<Multiaddr> Parse(std::string_view text);
  static Multiaddr Tcp(std::string_view ip, std::uint16_t port);  // throws on a bad ip

  Bytes ToBytes() const;
  std::string ToString() const;

  const std::vector<MultiaddrPart>& parts() const { return parts_; }
  bool empty() const { return parts_.empty(); }
  // The last /p2p/ part, if any.
  std::optional<PeerId> Peer() const;
  // Without a trailing /p2p/ part.
  Multiaddr WithoutPeer() const;
  Multiaddr WithPeer(const PeerId& id) const;
  // Set for /ip4|ip6|dns|dns4|dns6/…/tcp/…, optionally followed by /p2p/…, and nothing else.
  std::optional<TcpTarget> Tcp() const;
  bool IsLoopbackOrPrivate() const;

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<MultiaddrPart> parts_;
};

}  // namespace velto::p2p
