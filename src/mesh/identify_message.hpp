#pragma once
// The identify message a peer sends about itself on "/ipfs/id/1.0.0".
#include <optional>
#include <string>
#include <vector>

#include "mesh/multiaddr.hpp"

namespace velto::p2p {

inline constexpr std::size_t kIdentifyMaxMessage = 8 * 1024;

struct IdentifyMessage {
  Bytes publicKey;                 // PublicKey protobuf
  std::vector<Bytes> listenAddrs;  // binary multiaddrs, as sent
  std::vector<std::string> protocols;
  Bytes observedAddr;
  std::string protocolVersion;
  std::string agentVersion;

  Bytes Encode() const;
  static std::optional<IdentifyMessage> Decode(ByteView encoded);
  // The listen addresses that parse; the rest are skipped.
  std::vector<Multiaddr> ParsedListenAddrs() const;
};

}  // namespace velto::p2p
