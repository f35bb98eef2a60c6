#pragma once
// The --db setting names either an SQLite file or a PostgreSQL connection URL; URLs of the
// database and of NATS may carry credentials that must not reach the log.
#include <string>
#include <string_view>

namespace velto::server {

// "postgresql://…" or "postgres://…".
bool IsPostgresUrl(std::string_view db);
// The URL (or comma-separated URLs) with any password replaced by "***", for log lines and
// messages.
std::string RedactedUrl(std::string_view url);

}  // namespace velto::server
