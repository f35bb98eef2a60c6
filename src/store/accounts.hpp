#pragma once
// The signed-in user's own Accounts row: the key pair and the account profile.
#include <span>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace velto::store {

struct StoredKeyPair {
  bool found = false;  // the user has an Accounts row
  Bytes publicKey;
  Bytes privateKey;   // as stored, i.e. protected
  std::string error;  // the query failed; found is false then
};

// Key-pair query.
StoredKeyPair QueryKeyPair(Database& db, std::string_view user);

// Key-pair store; creates the user's row when it is missing. One statement, so the row holds
// both keys or neither. Returns the error text, empty on success.
std::string StoreKeyPair(Database& db, std::string_view user,
                         std::span<const std::uint8_t> publicKey,
                         std::span<const std::uint8_t> protectedPrivateKey);

struct AccountProfile {
  std::string fullName;
  std::string emails;
  std::string mood;
};

// Account profile query; no row reads as empty texts.
AccountProfile QueryAccountProfile(Database& db, std::string_view user);

// Account profile update.
void UpdateAccountProfile(Database& db, std::string_view user, std::string_view fullName,
                          std::string_view mood);

}  // namespace velto::store
