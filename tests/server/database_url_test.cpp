// Which store a --db value selects, and what of a URL may reach the log.
#include "server/storage/database_url.hpp"

#include <gtest/gtest.h>

namespace velto::server {
namespace {

TEST(ServerDatabaseUrl, SelectsPostgresOnlyForItsSchemes) {
  EXPECT_TRUE(IsPostgresUrl("postgresql://u@h/db"));
  EXPECT_TRUE(IsPostgresUrl("postgres://h/db"));
  EXPECT_FALSE(IsPostgresUrl("/var/lib/vuruz/vuruz.db"));
  EXPECT_FALSE(IsPostgresUrl("postgresql.db"));
}

TEST(ServerDatabaseUrl, PasswordsNeverReachTheLog) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"postgresql://vuruz:s3cret@db:5432/v", "postgresql://vuruz:***@db:5432/v"},
      {"postgresql://vuruz@db/v", "postgresql://vuruz@db/v"},
      {"postgresql://db/v?password=s3cret&sslmode=require",
       "postgresql://db/v?password=***&sslmode=require"},
      {"postgresql://u:p@ss@db/v", "postgresql://u:***@db/v"},
      {"postgresql://db/v?application_name=x&password=s3cret",
       "postgresql://db/v?application_name=x&password=***"},
      {"nats://n:pw@a:4222,nats://n:pw@b:4222", "nats://n:***@a:4222,nats://n:***@b:4222"},
      // A NATS user part alone is a token.
      {"nats://s3cretToken@a:4222", "nats://***@a:4222"},
      {"tls://s3cretToken@a:4222,nats://b:4222", "tls://***@a:4222,nats://b:4222"},
      {"nats://a:4222", "nats://a:4222"},
      {"postgresql://db/v?sslmode=verify-full&sslpassword=keypw&PASSWORD=s3cret",
       "postgresql://db/v?sslmode=verify-full&sslpassword=***&PASSWORD=***"},
      {"postgresql://db/v?password=", "postgresql://db/v?password=***"},
      {"postgresql://u:p@db", "postgresql://u:***@db"},
      {"smtps://mailer:pw@mail.example:465", "smtps://mailer:***@mail.example:465"},
      {"/var/lib/vuruz/vuruz.db", "/var/lib/vuruz/vuruz.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace velto::server
