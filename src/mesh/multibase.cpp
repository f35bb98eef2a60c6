/*
 * Encodes and decodes base58btc and lower-case base32. Base58 treats the input as one big number
 * and converts it by repeated multiply and carry, with leading zero bytes kept apart as leading
 * '1' characters. Base32 instead streams bits through a small buffer, so its cost grows linearly.
 * Both decoders return nullopt for a character outside their alphabet.
 */
#include "mesh/multibase.hpp"

#include <algorithm>

namespace velto::p2p {
namespace {
constexpr char kBase58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
// Peer IDs and CIDs are short; longer text is not one of ours and would only cost time.
constexpr std::size_t kMaxBase58Text = 256;
}  // namespace

std::string Base58btcEncode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < data.size(); ++i) {
    int carry = data[i];
    // Multiplies the number so far by 256 and adds the new byte. For the bytes 00 3A one zero is
    // set aside, 58 leaves the digits 0 and 1, and the result is "121".
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

std::optional<Bytes> Base58btcDecode(std::string_view text) {
  if (text.size() > kMaxBase58Text) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // base 256, least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    // The search stops at 58 so that the array's terminating zero does not count as a digit.
    const char* p = std::find(kBase58, kBase58 + 58, text[i]);
    if (p == kBase58 + 58) return std::nullopt;
    int carry = static_cast<int>(p - kBase58);
    for (auto& b : bytes) {
      carry += b * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // The number holds no leading zeros, so they are restored from the count of '1' characters.
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string Base32LowerEncode(ByteView data) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are padded with zeros on the right: FF gives 31 and then 111 padded to 11100,
  // which is "74".
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

// Reverses the encoder and accepts only what it could have written. A lone "a" is refused because
// its five bits make no byte.
std::optional<Bytes> Base32LowerDecode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Left-over bits must be zero padding of less than one character.
  if (bits >= 5 || (buffer & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

}  // namespace velto::p2p
