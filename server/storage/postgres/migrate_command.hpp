#pragma once
// `vuruz migrate --from FILE --to postgresql://…`: copies a single-node SQLite database into a
// fresh PostgreSQL database, row for row, in one transaction.
#include <string>

namespace velto::server {

struct MigrateReport {
  std::string error;    // empty on success
  std::string summary;  // what was copied, one table per line
};

MigrateReport MigrateSqliteToPostgres(const std::string& sqliteFile, const std::string& pgUrl);

// The sub-command: arguments after "migrate"; returns the process's exit status.
int RunMigrateCommand(int argc, const char* const* argv);

}  // namespace velto::server
