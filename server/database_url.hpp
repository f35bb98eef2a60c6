#pragma once
// The --db setting names either an SQLite file or a PostgreSQL connection URL.
#include <string>
#include <string_view>

namespace velto::server {

// "postgresql://…" or "postgres://…".
bool IsPostgresUrl(std::string_view db);
// The URL with any password replaced by "***", for log lines and messages.
std::string RedactedUrl(std::string_view url);

}  // namespace velto::server
