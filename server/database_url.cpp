#include "server/database_url.hpp"

namespace velto::server {

bool IsPostgresUrl(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

namespace {

std::string RedactedOne(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  std::size_t start = scheme + 3;
  // user:password@host — the last '@' before the path ends the credentials.
  std::size_t end = out.find_first_of("/?", start);
  std::size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
  if (at != std::string::npos && at >= start) {
    std::size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password may also come as a query parameter.
  for (std::size_t p = out.find("password=", start); p != std::string::npos;
       p = out.find("password=", p + 1)) {
    if (p > 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
    std::size_t valueStart = p + 9;
    std::size_t valueEnd = out.find('&', valueStart);
    out.replace(valueStart, (valueEnd == std::string::npos ? out.size() : valueEnd) - valueStart,
                "***");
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
