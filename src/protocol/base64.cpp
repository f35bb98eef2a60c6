/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters at a time. Encoding
 * looks characters up in kAlphabet, and decoding uses kDecode, the inverse table built from it at
 * compile time, so the two cannot drift apart. Decoding checks the length, then the full groups,
 * then a padded last group, and gives up at the first bad character.
 */
#include "protocol/base64.hpp"

#include <array>

namespace velto::protocol {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet keep -1, '=' among them, which is how misplaced padding gets
// rejected.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The writes below use a
  // raw pointer and must fill exactly this much.
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = bytes[i] << 16;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = '=';
    *w++ = '=';
  } else if (n - i == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = '=';
  }
}

std::string EncodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // The length check leaves at least 4 characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t full = text.size() - (pad ? 4 : 0);
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = kDecode[static_cast<unsigned char>(text[i])];
    const int b = kDecode[static_cast<unsigned char>(text[i + 1])];
    const int c = kDecode[static_cast<unsigned char>(text[i + 2])];
    const int d = kDecode[static_cast<unsigned char>(text[i + 3])];
    // -1 has its sign bit set, so one bad character makes the whole OR negative.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (pad) {
    const std::string_view last = text.substr(full);
    const int a = kDecode[static_cast<unsigned char>(last[0])];
    const int b = kDecode[static_cast<unsigned char>(last[1])];
    if ((a | b) < 0) return std::nullopt;
    // "QUI=" has a = 16, b = 20, c = 8: this byte is 64 | 1 = 65, the next 64 | 2 = 66, giving
    // "AB".
    out.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
    if (pad == 1) {
      const int c = kDecode[static_cast<unsigned char>(last[2])];
      if (c < 0) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2)));
    }
  }
  return out;
}

}  // namespace velto::protocol
