/*
 * Carries sealed bytes as prefixed hex text: SealText encrypts and then encodes, while
 * OpenSealedText lends its keys to the common opening template.
 */
#include "crypto/e2ee/sealed_text.hpp"

namespace velto::e2ee {

std::string SealedTextOf(std::span<const std::uint8_t> sealed) {
  std::string out;
  // Two digits per byte follow the 5-character prefix, so 40 sealed bytes need 85 characters.
  out.reserve(kSealedPrefix.size() + 2 * sealed.size());
  out += kSealedPrefix;
  AppendHex(out, sealed);
  return out;
}

TextResult SealText(std::string_view plaintext, const Key& peerPublic, const Key& ownPrivate) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  BytesResult sealed = Encrypt({bytes, plaintext.size()}, peerPublic, ownPrivate);
  // Returning before the encoding keeps a failure from yielding a bare prefix.
  if (!sealed.error.empty()) return {{}, std::move(sealed.error)};
  return {SealedTextOf(sealed.bytes), {}};
}

std::string OpenSealedText(std::string_view text, const Key& peerPublic, const Key& ownPrivate) {
  return OpenSealedTextWith(text, [&](std::span<const std::uint8_t> sealed) {
    return Decrypt(sealed, peerPublic, ownPrivate);
  });
}

}  // namespace velto::e2ee
