#pragma once
// The Kademlia messages of "/ipfs/kad/1.0.0" and their uvarint-length framing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/bytes.hpp"

namespace velto::p2p {

// Far above what FIND_NODE or GET_PROVIDERS need (20 peers with a few addresses each); records
// we do not store could be larger, but we never keep them.
inline constexpr std::size_t kKadMaxMessage = 1024 * 1024;

enum class KadMessageType : std::uint8_t {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class KadConnectionType : std::uint8_t {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct KadPeer {
  Bytes id;                  // peer-ID multihash
  std::vector<Bytes> addrs;  // binary multiaddrs, as sent
  KadConnectionType connection = KadConnectionType::kNotConnected;
  bool operator==(const KadPeer&) const = default;
};

struct KadRecord {
  Bytes key;
  Bytes value;
  std::string timeReceived;
  bool operator==(const KadRecord&) const = default;
};

struct KadMessage {
  KadMessageType type = KadMessageType::kPutValue;
  std::int32_t clusterLevelRaw = 0;
  Bytes key;
  std::optional<KadRecord> record;
  std::vector<KadPeer> closerPeers;
  std::vector<KadPeer> providerPeers;

  Bytes Encode() const;
  // Nullopt on malformed protobuf or an unknown message type; unknown fields are skipped.
  static std::optional<KadMessage> Decode(ByteView encoded);
  bool operator==(const KadMessage&) const = default;
};

// uvarint(length) ‖ message.
Bytes FrameKadMessage(const KadMessage& message);

enum class KadFrameStatus { kOk, kNeedMore, kInvalid };

struct KadFrame {
  KadFrameStatus status = KadFrameStatus::kInvalid;
  std::optional<KadMessage> message;  // set for kOk
  std::size_t used = 0;               // bytes of `in` the frame took, for kOk
};

// The frame at the front of `in`. kInvalid for a bad length prefix, a length above `maxMessage`
// or a body that does not decode; kNeedMore while the frame is incomplete.
KadFrame DecodeKadFrame(ByteView in, std::size_t maxMessage = kKadMaxMessage);

}  // namespace velto::p2p
