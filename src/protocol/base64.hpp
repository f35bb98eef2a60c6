#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding): the JSON form of byte fields.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::protocol {

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);
std::string EncodeBase64(std::span<const std::uint8_t> bytes);

// Only the padded form is accepted: a length that is a multiple of 4, "=" only as the last one or
// two characters, no white space. Absent on anything else.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text);

}  // namespace velto::protocol
