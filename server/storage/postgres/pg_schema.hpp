#pragma once
// The PostgreSQL schema as a list of forward migrations. The version reached is kept in
// schema_version; each start-up applies the missing steps in one transaction, under an advisory
// lock so that nodes starting together do not race each other.
#include <string>

namespace velto::server {

class PgConnection;

// The version the newest migration leaves.
int PgSchemaVersion();
// Brings the database up to PgSchemaVersion(); false (with `error`) when a step failed or the
// database was written by a newer vuruz.
bool MigratePgSchema(PgConnection& conn, std::string& error);

}  // namespace velto::server
