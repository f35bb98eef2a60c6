/*
 * Sizes and code points shared by the code that builds a STUN request and the code that parses the
 * reply.
 */
#pragma once
// The few RFC 5389 constants the network audit uses.
#include <cstddef>
#include <cstdint>

namespace velto::sentinel {

// Type 2, length 2, cookie 4 and transaction ID 12 bytes.
inline constexpr std::size_t kStunHeaderSize = 20;
inline constexpr std::size_t kStunTransactionIdSize = 12;
inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunAttrXorMappedAddress = 0x0020;
inline constexpr std::uint8_t kStunFamilyIPv4 = 0x01;

}  // namespace velto::sentinel
