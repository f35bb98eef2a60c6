#pragma once
// Time-limited TURN credentials in the shared-secret scheme coturn checks (use-auth-secret):
// user name "<expiry>:<user>", password Base64(HMAC-SHA1(secret, user name)).
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/vuruz_message.hpp"
#include "server/config.hpp"

namespace velto::server {

// Absent when no secret or URL is configured.
std::optional<protocol::TurnConfig> IssueTurnCredentials(const TurnSettings& settings,
                                                         const std::string& user, std::int64_t now);

}  // namespace velto::server
