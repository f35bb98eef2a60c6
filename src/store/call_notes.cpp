/*
 * Adds one Messages row through Database::Run; the literal 70 in the SQL must stay equal to
 * kMessageTypeCallNote.
 */
#include "store/call_notes.hpp"

namespace velto::store {

void InsertCallNote(Database& db, std::string_view peer, std::string_view text,
                    std::int64_t timestamp) {
  db.Run(
      "INSERT INTO Messages (chatname, author, body_xml, timestamp, type) VALUES (?, ?, ?, ?, 70)",
      {peer, kSystemAuthor, text, timestamp});
}

}  // namespace velto::store
