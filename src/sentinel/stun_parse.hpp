#pragma once
// Reads the NAT-mapped IPv4 endpoint out of a STUN reply. Any byte sequence is safe to pass.
#include <cstdint>
#include <span>
#include <string>

namespace velto::sentinel {

// "a.b.c.d:port" from the first IPv4 MAPPED-ADDRESS or XOR-MAPPED-ADDRESS, whichever comes
// first; IPv6 addresses are skipped. Empty when the reply is short, malformed or has neither.
// The header (type, length, cookie, transaction) is not checked.
std::string parseSTUNMappedAddress(std::span<const std::uint8_t> reply);

}  // namespace velto::sentinel
