/*
 * Converts bytes to lowercase hex and back through two lookup tables, one from value to digit and
 * one, built at compile time, from character to value.
 */
#include "crypto/e2ee/hex.hpp"

#include <array>

namespace velto::e2ee {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Characters that are not hex digits keep -1, whose sign bit HexDecode relies on to notice them.
constexpr std::array<std::int8_t, 256> makeValues() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::int8_t>(10 + i);
    t['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}
constexpr auto kValues = makeValues();

}  // namespace

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  // New digits go after what out already holds, and it grows only once.
  const std::size_t start = out.size();
  out.resize(start + 2 * bytes.size());
  char* w = out.data() + start;
  for (const std::uint8_t b : bytes) {
    *w++ = kDigits[b >> 4];
    *w++ = kDigits[b & 15];
  }
}

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;  // checked once at the end, so the loop has no branch
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kValues[in[2 * i]];
    const int lo = kValues[in[2 * i + 1]];
    // A -1 from either digit makes bad negative for good, since OR never clears the sign bit.
    bad |= hi | lo;
    // For "4f" hi is 4 and lo is 15, giving 64 + 15 = 79.
    out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 15));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

}  // namespace velto::e2ee
