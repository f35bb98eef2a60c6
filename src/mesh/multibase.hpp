#pragma once
// The two text encodings peer IDs travel in: base58btc (bare, as in "12D3KooW…") and
// lower-case RFC 4648 base32 without padding (the "b…" form of CIDs).
#include <optional>
#include <string>
#include <string_view>

#include "mesh/bytes.hpp"

namespace velto::p2p {

std::string Base58btcEncode(ByteView data);
std::optional<Bytes> Base58btcDecode(std::string_view text);

std::string Base32LowerEncode(ByteView data);
std::optional<Bytes> Base32LowerDecode(std::string_view text);

}  // namespace velto::p2p
