#pragma once
// Argon2id password hashes (libsodium crypto_pwhash_str). Slow by design: call off the io threads.
#include <chrono>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace velto::server {

class PasswordHasher {
 public:
  explicit PasswordHasher(const PasswordHashSettings& settings);

  // Empty on failure (out of memory).
  std::string Hash(std::string_view password) const;
  bool Verify(std::string_view hash, std::string_view password) const;
  // Spends the time of one verification, so that an unknown user name answers as slowly as a
  // wrong password.
  void VerifyDummy(std::string_view password) const;
  // What the hash made at start-up took: a first guess at the cost of one check.
  std::chrono::steady_clock::duration FirstHashTime() const { return firstHashTime_; }

 private:
  unsigned long long ops_;
  std::size_t mem_;
  std::string dummy_;
  std::chrono::steady_clock::duration firstHashTime_{};
};

}  // namespace velto::server
