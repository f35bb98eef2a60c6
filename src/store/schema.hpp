#pragma once
// Table creation and forward migrations for main.db, run at every start. An existing table keeps
// its columns; the file's schema version (SQLite's user_version) says which steps have run.
#include <span>
#include <string>

#include "store/database.hpp"

namespace velto::store {

// One forward step: the statements that take a file from version - 1 to version.
struct Migration {
  int version;
  const char* what;
  const char* sql;
};

// Every step in order; the last one's version is the current schema version.
std::span<const Migration> Migrations();
int CurrentSchemaVersion();

struct SchemaStatus {
  int fromVersion = 0;  // the file's version when it was opened
  int version = 0;      // its version now
  std::string error;    // the step that failed and why; empty when all ran
};

// The file's schema version; 0 for a file that has never been migrated.
int SchemaVersion(Database& db);

// Runs the steps after the file's version, each in its own transaction with the version bump, so
// a failing step leaves the file at the last version that fully applied. A file from a newer
// build is left as it is: its steps only ever added to what this build reads.
SchemaStatus MigrateSchema(Database& db);

// The seven tables in creation order, then the migrations. Table errors are ignored: a failing
// table leaves the statements that use it to fail on their own.
SchemaStatus CreateSchema(Database& db);

}  // namespace velto::store
