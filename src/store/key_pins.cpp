/*
 * Reads, adds and removes KeyPins rows by vimboname, with the values bound as parameters. The
 * queries fill a local from the row callback, so without a row the empty starting value is
 * returned.
 */
#include "store/key_pins.hpp"

namespace velto::store {

std::string QueryPinFingerprint(Database& db, std::string_view peer) {
  std::string fingerprint;
  db.Run("SELECT fingerprint FROM KeyPins WHERE vimboname = ?", {peer},
         [&](const Row& row) { fingerprint = row.Text(0); });
  return fingerprint;
}

Bytes QueryPinKey(Database& db, std::string_view peer) {
  Bytes key;
  db.Run("SELECT public_key FROM KeyPins WHERE vimboname = ?", {peer},
         [&](const Row& row) { key = row.Blob(0); });
  return key;
}

std::string InsertPin(Database& db, std::string_view peer, std::string_view fingerprint,
                      std::span<const std::uint8_t> publicKey, std::int64_t firstSeen) {
  // A plain INSERT without OR REPLACE: a conflicting row makes it fail instead of overwriting the
  // stored key.
  return db.Run(
      "INSERT INTO KeyPins (vimboname, fingerprint, public_key, first_seen) VALUES (?, ?, ?, ?)",
      {peer, fingerprint, publicKey, firstSeen});
}

std::string DeletePin(Database& db, std::string_view peer) {
  return db.Run("DELETE FROM KeyPins WHERE vimboname = ?", {peer});
}

}  // namespace velto::store
