/*
 * Walks the attributes behind the fixed STUN header and returns the first IPv4 mapped address as
 * text. Each attribute is a 4-byte type and length followed by its value, and multi-byte numbers
 * are read in network byte order.
 */
#include "sentinel/stun_parse.hpp"

#include <cstdio>

#include "sentinel/stun_wire.hpp"

namespace velto::sentinel {

namespace {

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string endpointText(std::uint32_t address, std::uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF, unsigned{port});
  return text;
}

}  // namespace

std::string parseSTUNMappedAddress(std::span<const std::uint8_t> reply) {
  const std::size_t size = reply.size();
  if (size < kStunHeaderSize) return {};
  const std::uint8_t* data = reply.data();

  std::size_t n = kStunHeaderSize;
  // n can step past the end after padding; every read below is checked against size first.
  while (n <= size && size - n >= 4) {
    const std::uint16_t type = be16(data + n);
    const std::size_t length = be16(data + n + 2);
    // The loop condition guarantees size - n >= 4, so this subtraction cannot wrap.
    if (length > size - n - 4) return {};
    const std::uint8_t* value = data + n + 4;

    // Byte 1 is the family, bytes 2-3 the port and 4-7 the address, hence at least 8 bytes.
    const bool ipv4 = length >= 8 && value[1] == kStunFamilyIPv4;
    if (ipv4 && type == kStunAttrMappedAddress) {
      return endpointText(be32(value + 4), be16(value + 2));
    }
    if (ipv4 && type == kStunAttrXorMappedAddress) {
      // The port is XORed with the cookie's upper half: 0xA147 ^ 0x2112 = 0x8055, port 32853.
      return endpointText(be32(value + 4) ^ kStunMagicCookie,
                          static_cast<std::uint16_t>(be16(value + 2) ^ (kStunMagicCookie >> 16)));
    }
    // Values are padded to 4 bytes: length 5 advances n by 12.
    n += (4 + length + 3) & ~std::size_t{3};
  }
  return {};
}

}  // namespace velto::sentinel
