#pragma once
// A fresh STUN transaction ID from the system's cryptographic random source.
#include "sentinel/stun_request.hpp"

namespace velto::sentinel {

StunTransactionId randomTransactionId();

}  // namespace velto::sentinel
