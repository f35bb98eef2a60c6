#pragma once
// The saved sign-in password: Secret Service item with service "velto-sovereign" and the user
// name as account. Reads never block on a prompt; anything unreachable reads as no password.
#include <chrono>
#include <string>
#include <string_view>

#include "crypto/keystore/secret_service.hpp"

namespace velto::keystore {

class CredentialStore {
 public:
  static constexpr std::string_view kService = "velto-sovereign";

  explicit CredentialStore(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // The saved password, or empty when there is none or the store cannot be reached.
  std::string ReadPassword(std::string_view user) const;
  // Return the error text, empty on success.
  std::string SavePassword(std::string_view user, std::string_view password) const;
  std::string DeletePassword(std::string_view user) const;

 private:
  SecretServiceClient secrets_;
};

}  // namespace velto::keystore
