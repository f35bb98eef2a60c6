#pragma once
// Circuit relay v2 messages: HopMessage on "/libp2p/circuit/relay/0.2.0/hop" (we reserve and
// connect through a relay), StopMessage on "/libp2p/circuit/relay/0.2.0/stop" (a relay brings
// a circuit to us). Each is one protobuf behind a uvarint length, at most 4096 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/bytes.hpp"

namespace velto::p2p {

inline constexpr char kRelayHopProtocol[] = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr char kRelayStopProtocol[] = "/libp2p/circuit/relay/0.2.0/stop";
inline constexpr std::size_t kRelayMaxMessage = 4096;

enum class RelayStatus : std::uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
// "OK", "RESERVATION_REFUSED", …; "status <n>" for a code we do not know.
std::string RelayStatusName(RelayStatus status);

struct RelayPeer {
  Bytes id;                  // peer-ID multihash
  std::vector<Bytes> addrs;  // binary multiaddrs
  bool operator==(const RelayPeer&) const = default;
};

struct RelayReservation {
  std::uint64_t expire = 0;  // unix seconds
  std::vector<Bytes> addrs;  // the relay's own addresses
  Bytes voucher;             // signed envelope; kept, not checked
  bool operator==(const RelayReservation&) const = default;
};

struct RelayLimit {
  std::optional<std::uint32_t> duration;  // seconds
  std::optional<std::uint64_t> data;      // bytes per direction
  bool operator==(const RelayLimit&) const = default;
};

struct HopMessage {
  enum class Type : std::uint32_t { kReserve = 0, kConnect = 1, kStatus = 2 };
  Type type = Type::kReserve;
  std::optional<RelayPeer> peer;
  std::optional<RelayReservation> reservation;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
  bool operator==(const HopMessage&) const = default;

  Bytes Encode() const;
  // nullopt on malformed protobuf, a missing or unknown type, or a sub-message that does not
  // parse. Unknown fields are skipped; an unknown status code is kept as it is.
  static std::optional<HopMessage> Decode(ByteView encoded);
};

struct StopMessage {
  enum class Type : std::uint32_t { kConnect = 0, kStatus = 1 };
  Type type = Type::kConnect;
  std::optional<RelayPeer> peer;
  std::optional<RelayLimit> limit;
  std::optional<RelayStatus> status;
  bool operator==(const StopMessage&) const = default;

  Bytes Encode() const;
  static std::optional<StopMessage> Decode(ByteView encoded);
};

// The message behind its uvarint length, as it goes on the stream.
Bytes FrameRelayMessage(ByteView body);

}  // namespace velto::p2p
