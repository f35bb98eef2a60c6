/*
 * Reads and writes one user's Accounts row, selected by vimboname. The key functions pass database
 * errors back to the caller, while the profile functions return none. The private key is stored
 * and returned exactly as given, with no transformation here.
 */
#include "store/accounts.hpp"

namespace velto::store {

StoredKeyPair QueryKeyPair(Database& db, std::string_view user) {
  StoredKeyPair result;
  result.error = db.Run("SELECT public_key, private_key FROM Accounts WHERE vimboname = ?", {user},
                        [&](const Row& row) {
                          result.found = true;
                          result.publicKey = row.Blob(0);
                          result.privateKey = row.Blob(1);
                        });
  // A step can fail after the row was already delivered, so what the callback filled in is dropped
  // again.
  if (!result.error.empty()) {
    result.found = false;
    result.publicKey.clear();
    result.privateKey.clear();
  }
  return result;
}

std::string StoreKeyPair(Database& db, std::string_view user,
                         std::span<const std::uint8_t> publicKey,
                         std::span<const std::uint8_t> protectedPrivateKey) {
  // On conflict only the two key columns change, so the profile in an existing row survives. The
  // conflict clause needs a unique index on vimboname.
  return db.Run(
      "INSERT INTO Accounts (vimboname, public_key, private_key) VALUES (?, ?, ?) "
      "ON CONFLICT(vimboname) DO UPDATE SET public_key = excluded.public_key, "
      "private_key = excluded.private_key",
      {user, publicKey, protectedPrivateKey});
}

AccountProfile QueryAccountProfile(Database& db, std::string_view user) {
  AccountProfile profile;
  db.Run("SELECT fullname, emails, mood_text FROM Accounts WHERE vimboname = ?", {user},
         [&](const Row& row) {
           profile = {row.Text(0), row.Text(1), row.Text(2)};
         });
  return profile;
}

void UpdateAccountProfile(Database& db, std::string_view user, std::string_view fullName,
                          std::string_view mood) {
  // Does not create a row: for an unknown user nothing is updated.
  db.Run("UPDATE Accounts SET fullname = ?, mood_text = ? WHERE vimboname = ?",
         {fullName, mood, user});
}

}  // namespace velto::store
