#pragma once
// NaCl box (X25519, XSalsa20-Poly1305) sealing of fields between two users, and key fingerprints.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velto::e2ee {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

struct KeyPair {
  Key Public{};
  Key Private{};
};

// Errors are texts; an empty error means success.
struct KeyPairResult {
  KeyPair pair;
  std::string error;
};
struct BytesResult {
  Bytes bytes;
  std::string error;
};
struct TextResult {
  std::string text;
  std::string error;
};

// Sizes of the sealed form: nonce, then the Poly1305 authenticator, then the ciphertext.
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kMacBytes = 16;

// The two errors of Decrypt.
inline constexpr char kMessageTooShort[] = "message too short";
inline constexpr char kDecryptionFailed[] = "decryption failed: invalid key or tampered data";

// Every operation here is safe to call from any thread; the library is initialised on first use.
KeyPairResult GenerateKeyPair();
// nonce (24 bytes) || crypto_box output (16-byte authenticator, then ciphertext).
BytesResult Encrypt(std::span<const std::uint8_t> message, const Key& peerPublic,
                    const Key& ownPrivate);
// Errors: "message too short", "decryption failed: invalid key or tampered data".
BytesResult Decrypt(std::span<const std::uint8_t> sealed, const Key& peerPublic,
                    const Key& ownPrivate);
// First 8 bytes of SHA-256 of the key, as 16 lowercase hexadecimal digits.
std::string Fingerprint(std::span<const std::uint8_t> publicKey);

}  // namespace velto::e2ee
