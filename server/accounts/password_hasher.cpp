/*
 * Hashes and checks passwords through libsodium, using its interactive costs where a setting is
 * zero and its minimum where one is too low. The constructor also times one hash of random bytes
 * and keeps it, so that VerifyDummy can run a check when there is no stored hash.
 */
#include "server/accounts/password_hasher.hpp"

#include <sodium.h>

#include "common/log.hpp"
#ifdef VURUZ_KEPT_HASH_MEMORY
#include "server/accounts/argon2_verifier.hpp"
#endif

namespace velto::server {

PasswordHasher::PasswordHasher(const PasswordHashSettings& settings)
    : ops_(settings.opsLimit ? settings.opsLimit : crypto_pwhash_OPSLIMIT_INTERACTIVE),
      mem_(settings.memLimit ? settings.memLimit : crypto_pwhash_MEMLIMIT_INTERACTIVE) {
  if (sodium_init() < 0) Logf("[Auth] libsodium could not start: no random source");
  if (ops_ < crypto_pwhash_OPSLIMIT_MIN) ops_ = crypto_pwhash_OPSLIMIT_MIN;
  if (mem_ < crypto_pwhash_MEMLIMIT_MIN) mem_ = crypto_pwhash_MEMLIMIT_MIN;
  char salt[32];
  randombytes_buf(salt, sizeof salt);
  auto start = std::chrono::steady_clock::now();
  // Needs libsodium started and both costs settled, since Hash uses them.
  dummy_ = Hash(std::string_view(salt, sizeof salt));
  firstHashTime_ = std::chrono::steady_clock::now() - start;
}

std::string PasswordHasher::Hash(std::string_view password) const {
  char out[crypto_pwhash_STRBYTES];
  // Fails mainly when memory runs out; the empty result is one Verify always refuses.
  if (crypto_pwhash_str(out, password.data(), password.size(), ops_, mem_) != 0) return {};
  return out;
}

bool PasswordHasher::Verify(std::string_view hash, std::string_view password) const {
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
#ifdef VURUZ_KEPT_HASH_MEMORY
  // Tests whether there is an answer, not what it is: a mismatch returns here, and only an unread
  // hash goes on to libsodium.
  if (auto matched = VerifyArgon2idKept(hash, password)) return *matched;
#endif
  std::string h(hash);  // NUL-terminated copy
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

void PasswordHasher::VerifyDummy(std::string_view password) const {
  Verify(dummy_, password);
}

}  // namespace velto::server
