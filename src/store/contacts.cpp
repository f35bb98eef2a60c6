/*
 * Keeps the Contacts table, one row per vimboname, and lists it for display. Availability and
 * profile are updated by separate statements, so neither overwrites the other. Both updates change
 * nothing when the contact has no row; only InsertContact creates one.
 */
#include "store/contacts.hpp"

namespace velto::store {

void InsertContact(Database& db, std::string_view name) {
  db.Run("INSERT OR IGNORE INTO Contacts (vimboname, availability) VALUES (?, 1)", {name});
}

void DeleteContact(Database& db, std::string_view name) {
  db.Run("DELETE FROM Contacts WHERE vimboname = ?", {name});
}

FriendListResult QueryFriendList(Database& db) {
  FriendListResult result;
  result.error = db.Run(
      "SELECT vimboname, displayname, mood_text, availability FROM Contacts "
      "ORDER BY availability DESC, vimboname ASC",
      {}, [&](const Row& row) {
        // The values follow the SELECT's column order and the field order of ContactRow; change
        // all three together.
        result.rows.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int(3)});
      });
  // Rows read before a failure are dropped, so the caller gets a full list or an error.
  if (!result.error.empty()) result.rows.clear();
  return result;
}

void UpdateAvailability(Database& db, std::string_view name, std::int64_t code) {
  db.Run("UPDATE Contacts SET availability = ? WHERE vimboname = ?", {code, name});
}

void UpdateContactProfile(Database& db, std::string_view name, std::string_view displayName,
                          std::string_view mood) {
  db.Run("UPDATE Contacts SET displayname = ?, mood_text = ? WHERE vimboname = ?",
         {displayName, mood, name});
}

Bytes QueryContactPicture(Database& db, std::string_view name) {
  Bytes picture;
  db.Run("SELECT avatar_image FROM Contacts WHERE vimboname = ?", {name},
         [&](const Row& row) { picture = row.Blob(0); });
  return picture;
}

}  // namespace velto::store
