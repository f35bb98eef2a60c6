/*
 * Does the key agreement once in Make, then seals and opens with the stored shared key. The
 * constructor is private, so callers get a box only from Make or by copying one, and the other
 * methods need no check that libsodium is ready. The byte layout is that of the free Encrypt and
 * Decrypt, so either form opens what the other sealed.
 */
#include "crypto/e2ee/shared_box.hpp"

#include <sodium.h>

#include "crypto/e2ee/sealed_text.hpp"
#include "crypto/e2ee/sodium_ready.hpp"

namespace velto::e2ee {

static_assert(crypto_box_BEFORENMBYTES == 32);

std::optional<SharedBox> SharedBox::Make(const Key& peerPublic, const Key& ownPrivate) {
  if (!SodiumReady()) return std::nullopt;
  SharedBox box;
  if (crypto_box_beforenm(box.shared_.data(), peerPublic.data(), ownPrivate.data()) != 0)
    return std::nullopt;
  return box;
}

SharedBox::~SharedBox() {
  // sodium_memzero is not optimised away, as a plain memset just before destruction could be. Each
  // copy wipes its own key.
  sodium_memzero(shared_.data(), shared_.size());
}

BytesResult SharedBox::Encrypt(std::span<const std::uint8_t> message) const {
  BytesResult r;
  r.bytes.resize(kNonceBytes + kMacBytes + message.size());
  // The shared key is the same for every message, so the nonce must differ each time.
  randombytes_buf(r.bytes.data(), kNonceBytes);
  crypto_box_easy_afternm(r.bytes.data() + kNonceBytes, message.data(), message.size(),
                          r.bytes.data(), shared_.data());
  return r;
}

BytesResult SharedBox::Decrypt(std::span<const std::uint8_t> sealed) const {
  BytesResult r;
  if (sealed.size() < kNonceBytes) {
    r.error = kMessageTooShort;
    return r;
  }
  const std::size_t boxed = sealed.size() - kNonceBytes;
  if (boxed < kMacBytes) {
    r.error = kDecryptionFailed;
    return r;
  }
  r.bytes.resize(boxed - kMacBytes);
  if (crypto_box_open_easy_afternm(r.bytes.data(), sealed.data() + kNonceBytes, boxed,
                                   sealed.data(), shared_.data()) != 0) {
    r.bytes.clear();
    r.error = kDecryptionFailed;
  }
  return r;
}

TextResult SharedBox::SealText(std::string_view plaintext) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  BytesResult sealed = Encrypt({bytes, plaintext.size()});
  // Encrypt above sets no error, so the error text here is always empty.
  return {SealedTextOf(sealed.bytes), {}};
}

std::string SharedBox::OpenSealedText(std::string_view text) const {
  return OpenSealedTextWith(
      text, [this](std::span<const std::uint8_t> sealed) { return Decrypt(sealed); });
}

}  // namespace velto::e2ee
