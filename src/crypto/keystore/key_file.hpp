#pragma once
// The fallback home of the wrapping key when no Secret Service is reachable: a file readable
// only by the user, created atomically so that two processes starting at once end up with the
// same key.
#include <filesystem>
#include <string>

#include "crypto/keystore/wrapping_key.hpp"

namespace velto::keystore {

enum class KeyFileStatus { kOk, kMissing, kError };

struct KeyFileResult {
  KeyFileStatus status = KeyFileStatus::kError;
  WrappingKey key;
  std::string error;
};

// kMissing only when the file does not exist; a file of the wrong size or one that cannot be
// read is kError and is never replaced.
KeyFileResult ReadKeyFile(const std::filesystem::path& path);

// Reads the key, creating the file (mode 0600, and its directory 0700 when missing) with a
// fresh random key when it does not exist.
KeyFileResult ReadOrCreateKeyFile(const std::filesystem::path& path);

}  // namespace velto::keystore
