/*
 * Implements the Noise XX handshake with X25519, ChaCha20-Poly1305 and SHA-256, and the cipher
 * that protects traffic afterwards. WriteMessage and ReadMessage advance one shared step and must
 * alternate according to role. Along the way h_ gathers a hash of what was exchanged, while ck_
 * takes in each Diffie-Hellman result and yields the next key. Both sides must mix the same values
 * in the same order, or the next decryption fails. Split then turns the final ck_ into two
 * transport ciphers.
 */
#include "mesh/noise_handshake.hpp"

#include <cstring>

#include <sodium.h>

#include "crypto/e2ee/sodium_ready.hpp"

namespace velto::p2p {
namespace {
constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
// A name of exactly 32 bytes serves as the initial hash directly; a longer one would have to be
// hashed first.
static_assert(sizeof(kProtocolName) - 1 == 32);

std::array<std::uint8_t, 32> Hmac(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

void RequireSodium() {
  if (!e2ee::SodiumReady()) throw P2PError(e2ee::kSodiumInitError);
}
}  // namespace

// HKDF with two outputs: the chaining key and input give a temporary key, which then authenticates
// 01 for the first output and the first output followed by 02 for the second.
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> NoiseHkdf(
    const std::array<std::uint8_t, 32>& chainingKey, ByteView ikm) {
  auto temp = Hmac(chainingKey, ikm);
  std::uint8_t one = 1;
  auto out1 = Hmac(temp, ByteView(&one, 1));
  std::uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  auto out2 = Hmac(temp, ByteView(buf, 33));
  sodium_memzero(temp.data(), temp.size());
  return {out1, out2};
}

CipherState::~CipherState() {
  sodium_memzero(key_.data(), key_.size());
}

// Without a key the plaintext passes through unchanged, as Noise requires before the first
// Diffie-Hellman step.
Bytes CipherState::Encrypt(ByteView ad, ByteView plaintext) {
  if (!hasKey_) return Bytes(plaintext.begin(), plaintext.end());
  // The highest nonce is reserved, and stopping here also keeps the counter from wrapping and
  // reusing a nonce under the same key.
  if (nonce_ == UINT64_MAX) throw P2PError("noise: nonce exhausted");
  std::uint8_t nonce[12] = {};
  // Four zero bytes, then the counter in little-endian order: 258 puts 2 in nonce[4] and 1 in
  // nonce[5].
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  Bytes out(plaintext.size() + kNoiseTagBytes);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                            ad.data(), ad.size(), nullptr, nonce, key_.data());
  ++nonce_;
  return out;
}

std::optional<Bytes> CipherState::Decrypt(ByteView ad, ByteView ciphertext) {
  if (!hasKey_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (ciphertext.size() < kNoiseTagBytes || nonce_ == UINT64_MAX) return std::nullopt;
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  Bytes out(ciphertext.size() - kNoiseTagBytes);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), ad.data(), ad.size(), nonce,
                                                key_.data()) != 0)
    return std::nullopt;
  // The counter moves only after success, so a rejected message does not put the two sides out of
  // step.
  ++nonce_;
  return out;
}

// Transport form without associated data. It throws when there is no key, where Encrypt would pass
// the plaintext through. The caller must leave room at out for the plaintext plus the tag.
void CipherState::EncryptTo(ByteView plaintext, std::uint8_t* out) {
  if (!hasKey_ || nonce_ == UINT64_MAX) throw P2PError("noise: cipher not ready");
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), nullptr,
                                            0, nullptr, nonce, key_.data());
  ++nonce_;
}

// Counterpart of EncryptTo: out needs ciphertext.size() - kNoiseTagBytes bytes, and their content
// counts only when this returns true.
bool CipherState::DecryptTo(ByteView ciphertext, std::uint8_t* out) {
  if (!hasKey_ || ciphertext.size() < kNoiseTagBytes || nonce_ == UINT64_MAX) return false;
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), nullptr, 0, nonce,
                                                key_.data()) != 0)
    return false;
  ++nonce_;
  return true;
}

X25519KeyPair X25519KeyPair::Generate() {
  RequireSodium();
  std::array<std::uint8_t, 32> secret;
  randombytes_buf(secret.data(), secret.size());
  auto kp = FromSecret(secret);
  sodium_memzero(secret.data(), secret.size());
  return kp;
}

X25519KeyPair X25519KeyPair::FromSecret(const std::array<std::uint8_t, 32>& secret) {
  RequireSodium();
  X25519KeyPair kp;
  kp.secret = secret;
  crypto_scalarmult_base(kp.publicKey.data(), kp.secret.data());
  return kp;
}

// A caller may supply the ephemeral key, which makes the exchange repeatable; otherwise a new one
// is generated.
NoiseHandshake::NoiseHandshake(Role role, X25519KeyPair staticKey,
                               std::optional<X25519KeyPair> ephemeral)
    : role_(role), s_(staticKey), e_(ephemeral ? *ephemeral : X25519KeyPair::Generate()) {
  std::memcpy(h_.data(), kProtocolName, 32);
  ck_ = h_;
  MixHash({});  // the empty prologue
}

NoiseHandshake::~NoiseHandshake() {
  sodium_memzero(s_.secret.data(), 32);
  sodium_memzero(e_.secret.data(), 32);
  sodium_memzero(ck_.data(), 32);
}

// Replaces h_ with SHA-256 of h_ followed by data, so the order of calls matters as much as their
// content.
void NoiseHandshake::MixHash(ByteView data) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, h_.data(), h_.size());
  crypto_hash_sha256_update(&st, data.data(), data.size());
  crypto_hash_sha256_final(&st, h_.data());
}

// Derives a new chaining key and a new cipher key from ikm, so what is encrypted next depends on
// all earlier secrets too.
void NoiseHandshake::MixKey(ByteView ikm) {
  auto [ck, k] = NoiseHkdf(ck_, ikm);
  ck_ = ck;
  cipher_ = CipherState(k);
  sodium_memzero(k.data(), k.size());
}

void NoiseHandshake::Dh(const X25519KeyPair& local, const std::array<std::uint8_t, 32>& remote) {
  std::array<std::uint8_t, 32> shared;
  // An all-zero result (a low-order remote point) is refused.
  if (crypto_scalarmult(shared.data(), local.secret.data(), remote.data()) != 0)
    throw P2PError("noise: invalid remote key");
  MixKey(shared);
  sodium_memzero(shared.data(), shared.size());
}

Bytes NoiseHandshake::EncryptAndHash(ByteView plaintext) {
  // The hash so far is the associated data, which binds this ciphertext to the messages before it.
  // It must be used before MixHash changes it.
  Bytes c = cipher_.Encrypt(h_, plaintext);
  MixHash(c);
  return c;
}

Bytes NoiseHandshake::DecryptAndHash(ByteView ciphertext) {
  auto p = cipher_.Decrypt(h_, ciphertext);
  if (!p) throw P2PError("noise: handshake message does not decrypt");
  // Mixes the ciphertext, not the plaintext, to match what EncryptAndHash does on the sending
  // side.
  MixHash(ciphertext);
  return std::move(*p);
}

bool NoiseHandshake::ourTurn() const {
  // Steps 0 and 2 are the initiator's, step 1 the responder's.
  bool initiatorTurn = step_ != 1;
  return (role_ == Role::kInitiator) == initiatorTurn;
}

// Builds the next message for our role. The key tokens come first and the payload last, so the
// payload is encrypted under the newest key available at that step.
Bytes NoiseHandshake::WriteMessage(ByteView payload) {
  if (Finished() || !ourTurn()) throw P2PError("noise: message out of order");
  Bytes out;
  if (step_ == 0) {
    Append(out, e_.publicKey);
    MixHash(e_.publicKey);
  } else if (step_ == 1) {
    Append(out, e_.publicKey);
    MixHash(e_.publicKey);
    Dh(e_, re_);  // ee
    // The static key goes out after the first Diffie-Hellman step, so it is already encrypted.
    Append(out, EncryptAndHash(s_.publicKey));
    Dh(s_, re_);  // es (responder side)
  } else {
    Append(out, EncryptAndHash(s_.publicKey));
    Dh(s_, re_);  // se (initiator side)
  }
  Append(out, EncryptAndHash(payload));
  if (out.size() > kNoiseMaxMessage) throw P2PError("noise: handshake payload too large");
  ++step_;
  return out;
}

// Mirrors WriteMessage for the peer's messages, taking the same tokens in the same order. Failures
// throw with the state partly advanced, so the handshake cannot be resumed after one.
Bytes NoiseHandshake::ReadMessage(ByteView message) {
  if (Finished() || ourTurn()) throw P2PError("noise: message out of order");
  ByteView in = message;
  auto take = [&](std::size_t n) {
    if (in.size() < n) throw P2PError("noise: handshake message too short");
    ByteView piece = in.first(n);
    in = in.subspan(n);
    return piece;
  };
  if (step_ == 0) {
    auto e = take(32);
    std::memcpy(re_.data(), e.data(), 32);
    MixHash(e);
  } else if (step_ == 1) {
    auto e = take(32);
    std::memcpy(re_.data(), e.data(), 32);
    MixHash(e);
    Dh(e_, re_);  // ee
    // An encrypted static key is its 32 bytes plus the tag.
    Bytes s = DecryptAndHash(take(32 + kNoiseTagBytes));
    std::memcpy(rs_.data(), s.data(), 32);
    // The same shared secret as the responder's Dh(s_, re_): each side combines its own secret
    // with the other's public key.
    Dh(e_, rs_);  // es (initiator side)
  } else {
    Bytes s = DecryptAndHash(take(32 + kNoiseTagBytes));
    std::memcpy(rs_.data(), s.data(), 32);
    Dh(e_, rs_);  // se (responder side)
  }
  // Whatever follows the key tokens is the payload, possibly empty.
  Bytes payload = DecryptAndHash(in);
  ++step_;
  return payload;
}

// Both sides derive the same pair in the same order; the caller decides by role which one sends.
std::pair<CipherState, CipherState> NoiseHandshake::Split() const {
  if (!Finished()) throw P2PError("noise: handshake not finished");
  auto [k1, k2] = NoiseHkdf(ck_, {});
  std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
  sodium_memzero(k1.data(), 32);
  sodium_memzero(k2.data(), 32);
  return out;
}

}  // namespace velto::p2p
