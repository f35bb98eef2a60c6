#pragma once
// Hexadecimal text form of bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::e2ee {

// Lowercase digits, two per byte.
std::string HexEncode(std::span<const std::uint8_t> bytes);
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes);

// Upper and lower case digits are accepted; absent for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text);

}  // namespace velto::e2ee
