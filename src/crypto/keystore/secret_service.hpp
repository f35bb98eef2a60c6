#pragma once
// Non-interactive access to the Secret Service (libsecret) for items of one schema. Nothing here
// ever unlocks a collection or shows a prompt, and every call gives up after the timeout: a
// locked collection, a missing service and a dead session bus all count as unreachable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::keystore {

using Attributes = std::vector<std::pair<std::string, std::string>>;

enum class SecretStatus { kFound, kNotFound, kUnreachable };

struct SecretLookup {
  SecretStatus status = SecretStatus::kUnreachable;
  std::vector<std::uint8_t> secret;
  std::string error;  // why it was unreachable; never contains the secret
};

class SecretServiceClient {
 public:
  // attributeNames: the string attributes of the schema; every call must give all of them.
  SecretServiceClient(std::string schemaName, std::vector<std::string> attributeNames,
                      std::chrono::milliseconds timeout);
  ~SecretServiceClient();
  SecretServiceClient(const SecretServiceClient&) = delete;
  SecretServiceClient& operator=(const SecretServiceClient&) = delete;

  SecretLookup Lookup(const Attributes& attributes) const;
  // Stores (replacing) the item in the default collection. Returns the error text, empty on
  // success.
  std::string Store(const Attributes& attributes, std::string_view label,
                    std::span<const std::uint8_t> secret, const char* contentType) const;
  // Deletes every matching item; none matching is success.
  std::string Clear(const Attributes& attributes) const;

 private:
  struct Schema;
  std::unique_ptr<Schema> schema_;
  std::chrono::milliseconds timeout_;
};

}  // namespace velto::keystore
