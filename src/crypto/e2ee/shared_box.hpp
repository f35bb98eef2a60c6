#pragma once
// A box whose X25519 shared key is computed once for a peer, for callers that seal or open many
// fields with the same pair of keys. The wire form equals Encrypt's and SealText's exactly.
#include <optional>
#include <string>
#include <string_view>

#include "crypto/e2ee/e2ee.hpp"

namespace velto::e2ee {

class SharedBox {
 public:
  // Absent when the key agreement fails (the peer key is a low-order point, or libsodium cannot
  // be initialised).
  static std::optional<SharedBox> Make(const Key& peerPublic, const Key& ownPrivate);

  SharedBox(const SharedBox& other) = default;
  SharedBox& operator=(const SharedBox& other) = default;
  ~SharedBox();

  BytesResult Encrypt(std::span<const std::uint8_t> message) const;
  // Same errors as the free Decrypt.
  BytesResult Decrypt(std::span<const std::uint8_t> sealed) const;
  TextResult SealText(std::string_view plaintext) const;
  std::string OpenSealedText(std::string_view text) const;

 private:
  SharedBox() = default;
  Key shared_{};
};

}  // namespace velto::e2ee
