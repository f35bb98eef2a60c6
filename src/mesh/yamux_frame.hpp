#pragma once
// The 12-byte yamux frame header (all fields big-endian).
#include <array>
#include <cstdint>
#include <optional>

#include "mesh/bytes.hpp"

namespace velto::p2p {

enum class YamuxType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
}  // namespace yamux_flag

enum class YamuxGoAway : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

inline constexpr std::size_t kYamuxHeaderBytes = 12;
inline constexpr std::uint32_t kYamuxInitialWindow = 256 * 1024;

struct YamuxHeader {
  YamuxType type = YamuxType::kData;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;  // Data: payload bytes; WindowUpdate: delta; Ping: value; GoAway: code

  std::array<std::uint8_t, kYamuxHeaderBytes> Encode() const;
  // nullopt for a version other than 0 or an unknown type.
  static std::optional<YamuxHeader> Decode(ByteView header);
};

}  // namespace velto::p2p
