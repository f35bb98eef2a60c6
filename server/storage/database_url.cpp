#include "server/storage/database_url.hpp"

#include <cctype>

namespace velto::server {

bool IsPostgresUrl(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

namespace {

bool IsSecretKey(std::string_view key) {
  // password, sslpassword, auth_token and the like.
  for (std::string_view word : {"pass", "secret", "token"})
    if (key.find(word) != std::string_view::npos) return true;
  return false;
}

std::string RedactedOne(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  std::size_t start = scheme + 3;
  // user:password@host — the last '@' before the path ends the credentials. For NATS a user
  // part alone is a token: all of it goes.
  std::size_t end = out.find_first_of("/?#", start);
  std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
  if (at != std::string::npos && at >= start) {
    std::size_t colon = out.find(':', start);
    bool token = out.starts_with("nats://") || out.starts_with("tls://");
    if (colon != std::string::npos && colon < at)
      out.replace(colon + 1, at - colon - 1, "***");
    else if (token && at > start)
      out.replace(start, at - start, "***");
  }
  // A password may also come as a query parameter.
  std::size_t query = out.find('?', start);
  for (std::size_t p = query; p != std::string::npos && p < out.size();) {
    std::size_t keyStart = p + 1;
    std::size_t next = out.find('&', keyStart);
    std::size_t stop = next == std::string::npos ? out.size() : next;
    std::size_t eq = out.find('=', keyStart);
    if (eq != std::string::npos && eq < stop) {
      std::string key = out.substr(keyStart, eq - keyStart);
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (IsSecretKey(key)) {
        out.replace(eq + 1, stop - eq - 1, "***");
        stop = eq + 4;
      }
    }
    p = stop < out.size() ? stop : std::string::npos;
  }
  return out;
}

}  // namespace

std::string RedactedUrl(std::string_view url) {
  // A list of servers ("nats://a:4222,nats://b:4222") is redacted one by one.
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t comma = url.find(',', start);
    out += RedactedOne(url.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

}  // namespace velto::server
