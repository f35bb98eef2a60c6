#pragma once
// One row per contact, with its availability code (1 Online, 2 Away, 3 Do Not Disturb, other
// values Offline).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace velto::store {

// Insert-contact statement: availability 1; an existing row is kept unchanged.
void InsertContact(Database& db, std::string_view name);

// Contact delete.
void DeleteContact(Database& db, std::string_view name);

struct ContactRow {
  std::string name;
  std::string displayName;
  std::string mood;
  std::int64_t availability = 0;
};

struct FriendListResult {
  std::vector<ContactRow> rows;
  std::string error;
};

// Friend-list query: highest availability first, then names in byte order.
FriendListResult QueryFriendList(Database& db);

// Availability update with a code 0-3.
void UpdateAvailability(Database& db, std::string_view name, std::int64_t code);

// Profile update of a contact.
void UpdateContactProfile(Database& db, std::string_view name, std::string_view displayName,
                          std::string_view mood);

// Contact picture query: the stored avatar_image bytes (a file path), empty when none.
Bytes QueryContactPicture(Database& db, std::string_view name);

}  // namespace velto::store
