#pragma once
// Table creation for main.db, run at every start; an existing table keeps its columns.
#include "store/database.hpp"

namespace velto::store {

// The seven tables in creation order. Errors are ignored: a failing table leaves the statements
// that use it to fail on their own.
void CreateSchema(Database& db);

}  // namespace velto::store
