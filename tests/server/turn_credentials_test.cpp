/*
 * Checks the credentials issued for a TURN relay at a fixed time, so the result can be compared
 * with known values, and that none are issued while the secret or the URLs are missing.
 */
#include "server/accounts/turn_credentials.hpp"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

TEST(ServerTurnCredentials, MatchTheSharedSecretScheme) {
  TurnSettings s;
  s.secret = "north-secret";
  s.urls = {"turn:relay.example.test:3478", "turns:relay.example.test:5349"};
  s.credentialLifetimeSeconds = 3600;
  auto t = IssueTurnCredentials(s, "ann", 1700000000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->URL, "turn:relay.example.test:3478");
  // The user name begins with the expiry time: 1700000000 + 3600 = 1700003600.
  EXPECT_EQ(t->Username, "1700003600:ann");
  // base64(HMAC-SHA1("north-secret", "1700003600:ann")), computed independently.
  EXPECT_EQ(t->Password, "irmiDEIQ7RTYC1XmV/+A93dpx6C=");
}

TEST(ServerTurnCredentials, AbsentWithoutSecretOrUrl) {
  TurnSettings s;
  EXPECT_FALSE(IssueTurnCredentials(s, "ann", 1));
  s.secret = "x";
  EXPECT_FALSE(IssueTurnCredentials(s, "ann", 1));
}

}  // namespace
}  // namespace velto::server
