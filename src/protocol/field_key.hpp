#pragma once
// Matching of JSON keys to envelope fields without regard to letter case.
#include <cstddef>
#include <span>
#include <string_view>

namespace velto::protocol {

// Folds key to lower case for matching: ASCII letters, plus the two non-ASCII letters whose simple
// case folding is an ASCII letter (U+017F long s to "s", U+212A Kelvin sign to "k"). Writes into
// buf and returns the folded key, or an empty view when the key cannot match any field name (any
// other non-ASCII byte, or longer than buf).
std::string_view FoldKey(std::string_view key, std::span<char> buf);

// The position of the folded key among names, or -1.
int FindKey(std::string_view folded, std::span<const std::string_view> names);

}  // namespace velto::protocol
