#pragma once
// Rendezvous names in the DHT: every client derives the same key from the same text, so those
// that advertise a name and those that look it up meet at the same provider records.
#include <string>
#include <string_view>

#include "mesh/bytes.hpp"

namespace velto::p2p {

// The SHA-256 multihash of the text (0x12 0x20 ‖ digest): the key of provider records.
Bytes RendezvousKey(std::string_view name);
// The same hash as a CIDv1 with codec raw in base32 ("bafkrei…"), for logs.
std::string RendezvousCid(std::string_view name);

}  // namespace velto::p2p
