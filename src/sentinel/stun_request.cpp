/*
 * Lays out the 20-byte Binding request header, with the numbers in network byte order.
 */
#include "sentinel/stun_request.hpp"

#include <algorithm>

namespace velto::sentinel {

StunBindingRequest buildBindingRequest(const StunTransactionId& transactionId) {
  // Value-initialised to zeros, which the length bytes rely on.
  StunBindingRequest out{};
  out[0] = static_cast<std::uint8_t>(kStunBindingRequest >> 8);
  out[1] = static_cast<std::uint8_t>(kStunBindingRequest & 0xFF);
  // Bytes 2-3: message length 0, there are no attributes.
  out[4] = static_cast<std::uint8_t>(kStunMagicCookie >> 24);
  out[5] = static_cast<std::uint8_t>((kStunMagicCookie >> 16) & 0xFF);
  out[6] = static_cast<std::uint8_t>((kStunMagicCookie >> 8) & 0xFF);
  out[7] = static_cast<std::uint8_t>(kStunMagicCookie & 0xFF);
  // The 12 ID bytes fill offsets 8 to 19, exactly up to the header's end.
  std::copy(transactionId.begin(), transactionId.end(), out.begin() + 8);
  return out;
}

}  // namespace velto::sentinel
