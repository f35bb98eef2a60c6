/*
 * Derives a TURN user name and password from the shared secret, so that nothing needs storing per
 * user. The expiry is part of the signed name: altering it no longer matches the password.
 */
#include "server/accounts/turn_credentials.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velto::server {

std::optional<protocol::TurnConfig> IssueTurnCredentials(const TurnSettings& settings,
                                                         const std::string& user,
                                                         std::int64_t now) {
  if (settings.secret.empty() || settings.urls.empty()) return std::nullopt;
  protocol::TurnConfig t;
  // Only the first configured URL is handed out.
  t.URL = settings.urls.front();
  auto expiry = now + static_cast<std::int64_t>(settings.credentialLifetimeSeconds);
  t.Username = std::to_string(expiry) + ":" + user;
  // coturn fixes SHA-1 for this scheme, which libsodium does not offer.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha1(), settings.secret.data(), static_cast<int>(settings.secret.size()),
            reinterpret_cast<const unsigned char*>(t.Username.data()), t.Username.size(), mac,
            &macLen))
    return std::nullopt;
  // Base64 makes 4 characters of every 3 bytes begun, plus the NUL that EVP_EncodeBlock adds; the
  // 20 bytes of SHA-1 give n = 28, NUL not counted.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, mac, static_cast<int>(macLen));
  t.Password.assign(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  return t;
}

}  // namespace velto::server
