#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 with an empty prologue, as a state machine over whole
// handshake messages (the u16 length prefix belongs to the caller). Three messages:
//   -> e                      (initiator, empty payload)
//   <- e, ee, s, es + payload (responder)
//   -> s, se + payload        (initiator)
#include <array>
#include <optional>
#include <utility>

#include "mesh/bytes.hpp"

namespace velto::p2p {

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagBytes = 16;
inline constexpr std::size_t kNoiseMaxPlaintext = kNoiseMaxMessage - kNoiseTagBytes;

// ChaChaPoly with the nonce 4 zero bytes ‖ u64 LE counter and empty associated data.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const std::array<std::uint8_t, 32>& key) : key_(key), hasKey_(true) {}
  ~CipherState();
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;

  bool hasKey() const { return hasKey_; }
  Bytes Encrypt(ByteView ad, ByteView plaintext);
  // Transport messages without allocating: `out` has room for plaintext + 16 bytes;
  // DecryptTo writes ciphertext.size() - 16 bytes and returns false when the tag is wrong.
  void EncryptTo(ByteView plaintext, std::uint8_t* out);
  bool DecryptTo(ByteView ciphertext, std::uint8_t* out);
  // nullopt when the tag does not match.
  std::optional<Bytes> Decrypt(ByteView ad, ByteView ciphertext);

 private:
  std::array<std::uint8_t, 32> key_{};
  std::uint64_t nonce_ = 0;
  bool hasKey_ = false;
};

struct X25519KeyPair {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> publicKey{};
  static X25519KeyPair Generate();
  static X25519KeyPair FromSecret(const std::array<std::uint8_t, 32>& secret);
};

class NoiseHandshake {
 public:
  enum class Role { kInitiator, kResponder };
  // `ephemeral` is for tests that replay fixed vectors; normally a fresh one is made.
  NoiseHandshake(Role role, X25519KeyPair staticKey,
                 std::optional<X25519KeyPair> ephemeral = std::nullopt);
  ~NoiseHandshake();

  // Each step either builds the next outgoing message or reads the next incoming one and
  // returns its decrypted payload. Calls out of order, or a message that does not decrypt,
  // throw P2PError.
  Bytes WriteMessage(ByteView payload);
  Bytes ReadMessage(ByteView message);

  bool Finished() const { return step_ == 3; }
  const std::array<std::uint8_t, 32>& RemoteStatic() const { return rs_; }
  // (initiator→responder, responder→initiator) transport ciphers; only once finished.
  std::pair<CipherState, CipherState> Split() const;

 private:
  void MixHash(ByteView data);
  void MixKey(ByteView ikm);
  void Dh(const X25519KeyPair& local, const std::array<std::uint8_t, 32>& remote);
  Bytes EncryptAndHash(ByteView plaintext);
  Bytes DecryptAndHash(ByteView ciphertext);
  bool ourTurn() const;

  Role role_;
  int step_ = 0;
  X25519KeyPair s_, e_;
  std::array<std::uint8_t, 32> rs_{}, re_{};
  std::array<std::uint8_t, 32> h_{}, ck_{};
  CipherState cipher_;
};

// HMAC-based key derivation as Noise defines it, two outputs.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> NoiseHkdf(
    const std::array<std::uint8_t, 32>& chainingKey, ByteView ikm);

}  // namespace velto::p2p
