#pragma once
// The text form of a sealed envelope field: "E2EE:" followed by the lowercase hexadecimal form of
// Encrypt's output. Opening never yields sealed text: a field that cannot be opened becomes empty.
#include <string>
#include <string_view>
#include <utility>

#include "crypto/e2ee/e2ee.hpp"
#include "crypto/e2ee/hex.hpp"

namespace velto::e2ee {

inline constexpr std::string_view kSealedPrefix = "E2EE:";

// Whether text is to be opened: more than 4 characters and starting with "E2EE:". Anything else
// is a field sent in the clear.
inline bool IsSealedText(std::string_view text) {
  return text.size() > 4 && text.starts_with(kSealedPrefix);
}

// "E2EE:" + lowercase hex of sealed bytes.
std::string SealedTextOf(std::span<const std::uint8_t> sealed);

// Seals plaintext for the peer. On error (the caller then sends the field in the clear) text is
// empty.
TextResult SealText(std::string_view plaintext, const Key& peerPublic, const Key& ownPrivate);

// Text that is not sealed comes back unchanged. Sealed text comes back opened, or empty when the
// hex digits (either case) do not decode or the box does not open.
std::string OpenSealedText(std::string_view text, const Key& peerPublic, const Key& ownPrivate);

// The opening steps with any decrypt function (span of sealed bytes -> BytesResult).
template <typename DecryptFn>
std::string OpenSealedTextWith(std::string_view text, DecryptFn&& decrypt) {
  if (!IsSealedText(text)) return std::string(text);
  const auto sealed = HexDecode(text.substr(kSealedPrefix.size()));
  if (!sealed) return {};
  BytesResult opened = std::forward<DecryptFn>(decrypt)(std::span<const std::uint8_t>(*sealed));
  if (!opened.error.empty()) return {};
  return std::string(opened.bytes.begin(), opened.bytes.end());
}

}  // namespace velto::e2ee
