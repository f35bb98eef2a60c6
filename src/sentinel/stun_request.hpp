#pragma once
// The Binding request of the network audit: a bare header, no attributes.
#include <array>
#include <cstdint>

#include "sentinel/stun_wire.hpp"

namespace velto::sentinel {

using StunTransactionId = std::array<std::uint8_t, kStunTransactionIdSize>;
using StunBindingRequest = std::array<std::uint8_t, kStunHeaderSize>;

StunBindingRequest buildBindingRequest(const StunTransactionId& transactionId);

}  // namespace velto::sentinel
