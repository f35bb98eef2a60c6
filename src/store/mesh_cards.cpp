/*
 * Keeps MeshCards rows by vimboname; the secret passes through as opaque bytes in both directions.
 */
#include "store/mesh_cards.hpp"

namespace velto::store {

std::optional<MeshCardRow> QueryMeshCard(Database& db, std::string_view contact) {
  std::optional<MeshCardRow> card;
  db.Run("SELECT peer_id, secret, issued FROM MeshCards WHERE vimboname = ?", {contact},
         [&](const Row& row) {
           // The indexes follow the SELECT's column order, so change both together. Text and Blob
           // return copies, which stay valid after the statement is reset.
           card = MeshCardRow{row.Text(0), row.Blob(1), row.Int(2)};
         });
  return card;
}

std::string UpsertMeshCard(Database& db, std::string_view contact, std::string_view peerId,
                           std::span<const std::uint8_t> sealedSecret, std::int64_t issuedMs) {
  // On a key conflict the old row is removed and all four columns are written anew.
  return db.Run(
      "INSERT OR REPLACE INTO MeshCards (vimboname, peer_id, secret, issued) VALUES (?, ?, ?, ?)",
      {contact, peerId, sealedSecret, issuedMs});
}

std::string DeleteMeshCard(Database& db, std::string_view contact) {
  return db.Run("DELETE FROM MeshCards WHERE vimboname = ?", {contact});
}

}  // namespace velto::store
