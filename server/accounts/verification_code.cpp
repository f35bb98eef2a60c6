/*
 * Makes numeric codes, turns them into a salted hash and checks an entered code against it. Each
 * hash draws a fresh salt, so the same code gives a different text every time; matching reads the
 * salt back from the stored text and repeats the digest with it.
 */
#include "server/accounts/verification_code.hpp"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace velto::server {

namespace {

constexpr std::size_t kSaltBytes = 16;

std::string hex(const unsigned char* data, std::size_t n) {
  // One character more for the NUL that sodium_bin2hex writes, dropped again below.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

std::string digest(const unsigned char* salt, std::string_view code) {
  unsigned char out[crypto_generichash_BYTES];
  // The salt goes in as the hash's key, not as part of the message.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(code.data()),
                     code.size(), salt, kSaltBytes);
  return hex(out, sizeof out);
}

}  // namespace

std::string NewVerificationCode() {
  char code[8];
  // Each value from 0 to 999999 is equally likely; 42 becomes "000042".
  std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  return code;
}

std::string HashVerificationCode(std::string_view code) {
  unsigned char salt[kSaltBytes];
  randombytes_buf(salt, sizeof salt);
  return hex(salt, sizeof salt) + ":" + digest(salt, code);
}

bool VerificationCodeMatches(std::string_view stored, std::string_view code) {
  std::size_t colon = stored.find(':');
  // 16 salt bytes are 32 hex digits, so the colon must be at 32; a missing one fails here too.
  if (colon != kSaltBytes * 2) return false;
  unsigned char salt[kSaltBytes];
  std::size_t len = 0;
  if (sodium_hex2bin(salt, sizeof salt, stored.data(), colon, nullptr, &len, nullptr) != 0 ||
      len != kSaltBytes)
    return false;
  std::string expected(stored.substr(colon + 1));
  std::string actual = digest(salt, code);
  return expected.size() == actual.size() &&
         sodium_memcmp(expected.data(), actual.data(), actual.size()) == 0;
}

}  // namespace velto::server
