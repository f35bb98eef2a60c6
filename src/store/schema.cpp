#include "store/schema.hpp"

#include "common/log.hpp"

namespace velto::store {

namespace {

constexpr const char* kTables[] = {
    "CREATE TABLE IF NOT EXISTS Accounts ("
    "id INTEGER PRIMARY KEY, vimboname TEXT UNIQUE, fullname TEXT, emails TEXT, "
    "mood_text TEXT, avatar_image BLOB, public_key BLOB, private_key BLOB, "
    "last_used_timestamp INTEGER)",

    "CREATE TABLE IF NOT EXISTS Contacts ("
    "id INTEGER PRIMARY KEY, vimboname TEXT UNIQUE, displayname TEXT, avatar_image BLOB, "
    "mood_text TEXT, availability INTEGER, is_permanent INTEGER DEFAULT 1)",

    "CREATE TABLE IF NOT EXISTS Conversations ("
    "id INTEGER PRIMARY KEY, identity TEXT UNIQUE, displayname TEXT, "
    "creation_timestamp INTEGER, type INTEGER, last_message_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS Messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, convo_id INTEGER, chatname TEXT, author TEXT, "
    "from_dispname TEXT, body_xml TEXT, timestamp INTEGER, type INTEGER, "
    "sending_status INTEGER)",

    "CREATE TABLE IF NOT EXISTS Transfers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER, partner_handle TEXT, "
    "partner_dispname TEXT, status INTEGER, filename TEXT, filepath TEXT, filesize INTEGER, "
    "bytestransferred INTEGER, convo_id INTEGER)",

    "CREATE TABLE IF NOT EXISTS Profile (key TEXT PRIMARY KEY, value TEXT)",

    "CREATE TABLE IF NOT EXISTS KeyPins ("
    "vimboname TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, public_key BLOB NOT NULL, "
    "first_seen INTEGER NOT NULL)",
};

// Steps only ever add, so an older build can still read a newer file. A new step goes at the
// end with the next version; a released step is never edited.
constexpr Migration kMigrations[] = {
    {1, "index the history of each chat",
     "CREATE INDEX IF NOT EXISTS Messages_by_chat_time ON Messages (chatname, timestamp, id)"},
    // (chatname, rowid): each chat's newest row by id, and the next chat name, in one seek.
    {2, "index each chat's rows by id",
     "CREATE INDEX IF NOT EXISTS Messages_by_chat ON Messages (chatname)"},
    // The secret column holds what the client sealed, never the secret itself.
    {3, "keep each contact's mesh card",
     "CREATE TABLE IF NOT EXISTS MeshCards (vimboname TEXT PRIMARY KEY COLLATE NOCASE, "
     "peer_id TEXT NOT NULL, secret BLOB NOT NULL, issued INTEGER NOT NULL)"},
    // Unique per chat and author, so a message that comes twice (mesh and server, or a server
    // that delivers again) is one row, while nobody can take another author's id. Rows without
    // an id (NULL) never collide.
    {4, "give each message its identity",
     "ALTER TABLE Messages ADD COLUMN message_id TEXT; "
     "CREATE UNIQUE INDEX IF NOT EXISTS Messages_by_message_id "
     "ON Messages (chatname, author, message_id)"},
};

}  // namespace

std::span<const Migration> Migrations() {
  return kMigrations;
}

int CurrentSchemaVersion() {
  return kMigrations[std::size(kMigrations) - 1].version;
}

int SchemaVersion(Database& db) {
  int version = 0;
  db.Run("PRAGMA user_version", {},
         [&](const Row& row) { version = static_cast<int>(row.Int(0)); });
  return version;
}

SchemaStatus MigrateSchema(Database& db) {
  SchemaStatus status;
  status.fromVersion = status.version = SchemaVersion(db);
  for (const Migration& step : kMigrations) {
    if (step.version <= status.version) continue;
    // PRAGMA takes no parameters; the version is one of ours, never outside input.
    std::string sql = std::string("BEGIN IMMEDIATE; ") + step.sql +
                      "; PRAGMA user_version = " + std::to_string(step.version) + "; COMMIT";
    if (std::string error = db.Exec(sql.c_str()); !error.empty()) {
      db.Exec("ROLLBACK");
      status.error =
          "schema step " + std::to_string(step.version) + " (" + step.what + "): " + error;
      Logf("[DB] %s", status.error.c_str());
      return status;
    }
    status.version = step.version;
  }
  return status;
}

SchemaStatus CreateSchema(Database& db) {
  for (const char* sql : kTables) db.Exec(sql);
  return MigrateSchema(db);
}

}  // namespace velto::store
