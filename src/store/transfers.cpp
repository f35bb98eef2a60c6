/*
 * Records a received file as one Transfers row, with the peer's name filling both the handle and
 * display name columns.
 */
#include "store/transfers.hpp"

namespace velto::store {

void InsertTransfer(Database& db, const ReceivedTransfer& t) {
  db.Run(
      "INSERT INTO Transfers (type, partner_handle, partner_dispname, status, filename, filepath, "
      "filesize, bytestransferred) VALUES (2, ?, ?, 8, ?, ?, ?, ?)",
      {t.peer, t.peer, t.fileName, t.filePath, t.fileSize, t.bytesReceived});
}

}  // namespace velto::store
