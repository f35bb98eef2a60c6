/*
 * Converts a yamux header to and from its wire bytes with shifts, so the result does not depend on
 * the host's byte order.
 */
#include "mesh/yamux_frame.hpp"

namespace velto::p2p {

std::array<std::uint8_t, kYamuxHeaderBytes> YamuxHeader::Encode() const {
  auto be32 = [](std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  };
  std::array<std::uint8_t, kYamuxHeaderBytes> out{};
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(type);
  out[2] = static_cast<std::uint8_t>(flags >> 8);
  out[3] = static_cast<std::uint8_t>(flags);
  be32(&out[4], streamId);
  be32(&out[8], length);
  return out;
}

std::optional<YamuxHeader> YamuxHeader::Decode(ByteView in) {
  // The size test comes first because it guards the reads of in[0] and in[1]. The limit of 3 is
  // the highest YamuxType, so the cast below yields a named value.
  if (in.size() < kYamuxHeaderBytes || in[0] != 0 || in[1] > 3) return std::nullopt;
  auto be32 = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  };
  YamuxHeader h;
  h.type = static_cast<YamuxType>(in[1]);
  h.flags = static_cast<std::uint16_t>(in[2] << 8 | in[3]);
  h.streamId = be32(&in[4]);
  h.length = be32(&in[8]);
  return h;
}

}  // namespace velto::p2p
