/*
 * Keeps one password per user in a secret store, addressed by service and account. Reading gives
 * an empty string both when there is no password and when the lookup fails, so callers cannot tell
 * these apart.
 */
#include "crypto/keystore/credential_store.hpp"

#include <sodium.h>

namespace velto::keystore {

namespace {

// Reading, saving and deleting all address an entry through this pair, so a change here would lose
// sight of saved passwords. The names match those the constructor gives to secrets_.
Attributes attributesFor(std::string_view user) {
  return {{"service", std::string(CredentialStore::kService)}, {"account", std::string(user)}};
}

}  // namespace

CredentialStore::CredentialStore(std::chrono::milliseconds timeout)
    : secrets_("org.velto.Password", {"service", "account"}, timeout) {}

std::string CredentialStore::ReadPassword(std::string_view user) const {
  if (user.empty()) return {};
  SecretLookup found = secrets_.Lookup(attributesFor(user));
  if (found.status != SecretStatus::kFound) return {};
  std::string password(found.secret.begin(), found.secret.end());
  // Clears the lookup's buffer before it is freed, and so has to come after the copy.
  sodium_memzero(found.secret.data(), found.secret.size());
  return password;
}

std::string CredentialStore::SavePassword(std::string_view user, std::string_view password) const {
  if (user.empty()) return "no user name";
  std::string label = std::string(kService) + ": " + std::string(user);
  return secrets_.Store(attributesFor(user), label,
                        {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()},
                        "text/plain");
}

std::string CredentialStore::DeletePassword(std::string_view user) const {
  if (user.empty()) return "no user name";
  return secrets_.Clear(attributesFor(user));
}

}  // namespace velto::keystore
