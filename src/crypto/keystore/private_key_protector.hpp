#pragma once
// Protection at rest of the user's private key in Accounts.private_key. The key is sealed
// (crypto_secretbox) with a per-user wrapping key kept in the Secret Service or, when none is
// reachable, in a key file only the user can read. The blob names the key that sealed it:
//   version (1) | key source (1 = Secret Service, 2 = key file) | nonce (24) | secretbox output
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/keystore/secret_service.hpp"
#include "crypto/keystore/wrapping_key.hpp"

namespace velto::keystore {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kBlobVersion = 1;
enum class KeySource : std::uint8_t { kSecretService = 1, kKeyFile = 2 };

struct ProtectResult {
  Bytes blob;
  std::string error;
};

enum class UnprotectStatus {
  kOk,
  // The key that sealed the blob cannot be reached right now (Secret Service unreachable or
  // locked, key file unreadable). The blob may well be fine: never replace it because of this.
  kUnavailable,
  // The blob is damaged, of an unknown format, or its wrapping key is gone for good.
  kInvalid,
};

struct UnprotectResult {
  UnprotectStatus status = UnprotectStatus::kInvalid;
  Bytes plain;
  std::string error;
};

struct ProtectorOptions {
  std::filesystem::path keyFile;
  std::chrono::milliseconds secretServiceTimeout{2000};
};

// keyFile = ~/.private_velto/wrapping.key
ProtectorOptions DefaultProtectorOptions();

class PrivateKeyProtector {
 public:
  explicit PrivateKeyProtector(ProtectorOptions options = DefaultProtectorOptions());
  ~PrivateKeyProtector();

  // Seals with the Secret Service key (made on first use), or the key file when the Secret
  // Service cannot be used.
  ProtectResult Protect(std::span<const std::uint8_t> plain);
  UnprotectResult Unprotect(std::span<const std::uint8_t> blob);

 private:
  enum class Fetch { kOk, kAbsent, kUnreachable };
  struct KeyFetch {
    Fetch status = Fetch::kUnreachable;
    WrappingKey key;
    std::string error;
  };
  KeyFetch secretServiceKey(bool create);
  KeyFetch fileKey(bool create);

  ProtectorOptions options_;
  SecretServiceClient secrets_;
  std::mutex mu_;
  std::optional<WrappingKey> cachedSecretServiceKey_;
  std::optional<WrappingKey> cachedFileKey_;
};

}  // namespace velto::keystore
