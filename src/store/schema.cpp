#include "store/schema.hpp"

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

}  // namespace

void CreateSchema(Database& db) {
  for (const char* sql : kTables) db.Exec(sql);
}

}  // namespace velto::store
