#pragma once
// A 32-byte wrapping key, wiped when it goes out of scope.
#include <array>
#include <cstdint>

#include <sodium.h>

namespace velto::keystore {

struct WrappingKey {
  std::array<std::uint8_t, 32> bytes{};
  WrappingKey() = default;
  WrappingKey(const WrappingKey&) = default;
  WrappingKey& operator=(const WrappingKey&) = default;
  ~WrappingKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace velto::keystore
