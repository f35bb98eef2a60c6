#pragma once
// The first public key seen for each other user.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/clock.hpp"
#include "store/database.hpp"

namespace velto::store {

// Pin query: the pinned fingerprint, empty when the peer has no pin.
std::string QueryPinFingerprint(Database& db, std::string_view peer);

// The pinned public key; empty when the peer has no pin.
Bytes QueryPinKey(Database& db, std::string_view peer);

// Pin insert. Returns the error text (the peer already has a pin, for one), empty on success.
std::string InsertPin(Database& db, std::string_view peer, std::string_view fingerprint,
                      std::span<const std::uint8_t> publicKey,
                      std::int64_t firstSeen = NowSeconds());

// Pin delete: after a genuine key change the user drops the old pin, so the next key seen is
// pinned afresh. Returns the error text, empty on success (also when there was no pin).
std::string DeletePin(Database& db, std::string_view peer);

}  // namespace velto::store
