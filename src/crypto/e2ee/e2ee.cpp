/*
 * Seals and opens byte strings with libsodium's crypto_box, and makes key pairs and key
 * fingerprints. Encrypt writes nonce, authenticator and ciphertext into one buffer, and Decrypt
 * takes that layout apart using the other side's public key and its own private one. Failures come
 * back as error texts, and the byte results are then empty.
 */
#include "crypto/e2ee/e2ee.hpp"

#include <sodium.h>

#include "crypto/e2ee/hex.hpp"
#include "crypto/e2ee/sodium_ready.hpp"

namespace velto::e2ee {

// Key and the size constants are fixed in the header without libsodium, so a mismatch has to stop
// the build.
static_assert(crypto_box_PUBLICKEYBYTES == 32 && crypto_box_SECRETKEYBYTES == 32);
static_assert(crypto_box_NONCEBYTES == kNonceBytes && crypto_box_MACBYTES == kMacBytes);

KeyPairResult GenerateKeyPair() {
  KeyPairResult r;
  if (!SodiumReady()) {
    r.error = kSodiumInitError;
    return r;
  }
  if (crypto_box_keypair(r.pair.Public.data(), r.pair.Private.data()) != 0)
    r.error = "key pair generation failed";
  return r;
}

BytesResult Encrypt(std::span<const std::uint8_t> message, const Key& peerPublic,
                    const Key& ownPrivate) {
  BytesResult r;
  if (!SodiumReady()) {
    r.error = kSodiumInitError;
    return r;
  }
  r.bytes.resize(kNonceBytes + kMacBytes + message.size());
  // Each message gets a fresh random nonce, because repeating one under the same pair of keys
  // would expose relations between the messages.
  randombytes_buf(r.bytes.data(), kNonceBytes);
  if (crypto_box_easy(r.bytes.data() + kNonceBytes, message.data(), message.size(), r.bytes.data(),
                      peerPublic.data(), ownPrivate.data()) != 0) {
    // libsodium refuses peer keys that would give an all-zero shared secret.
    r.bytes.clear();
    r.error = "encryption failed: invalid public key";
  }
  return r;
}

BytesResult Decrypt(std::span<const std::uint8_t> sealed, const Key& peerPublic,
                    const Key& ownPrivate) {
  BytesResult r;
  if (sealed.size() < kNonceBytes) {
    r.error = kMessageTooShort;
    return r;
  }
  if (!SodiumReady()) {
    r.error = kSodiumInitError;
    return r;
  }
  const std::size_t boxed = sealed.size() - kNonceBytes;
  // 24 to 39 bytes hold a nonce but no whole authenticator, and the subtraction below would wrap
  // around. Exactly 40 bytes is the sealed form of an empty message.
  if (boxed < kMacBytes) {
    r.error = kDecryptionFailed;
    return r;
  }
  r.bytes.resize(boxed - kMacBytes);
  if (crypto_box_open_easy(r.bytes.data(), sealed.data() + kNonceBytes, boxed, sealed.data(),
                           peerPublic.data(), ownPrivate.data()) != 0) {
    r.bytes.clear();
    r.error = kDecryptionFailed;
  }
  return r;
}

std::string Fingerprint(std::span<const std::uint8_t> publicKey) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, publicKey.data(), publicKey.size());
  return HexEncode(std::span<const std::uint8_t>(digest, 8));
}

}  // namespace velto::e2ee
