/*
 * Stores group conversations and looks them up by identity or as a sorted list, with type 2
 * marking a group.
 */
#include "store/conversations.hpp"

namespace velto::store {

void UpsertGroup(Database& db, std::string_view convoId, std::string_view name) {
  // REPLACE deletes the old row first, so columns not named here fall back to their defaults.
  db.Run("INSERT OR REPLACE INTO Conversations (identity, displayname, type) VALUES (?, ?, 2)",
         {convoId, name});
}

std::string QueryGroupName(Database& db, std::string_view chat) {
  std::string name;
  db.Run("SELECT displayname FROM Conversations WHERE identity = ? AND type = 2", {chat},
         [&](const Row& row) { name = row.Text(0); });
  return name;
}

std::vector<GroupRow> QueryGroups(Database& db) {
  std::vector<GroupRow> groups;
  // identity decides between groups of the same name, which keeps their order stable.
  db.Run(
      "SELECT identity, displayname FROM Conversations WHERE type = 2 ORDER BY displayname, "
      "identity",
      {}, [&](const Row& row) {
        groups.push_back({row.Text(0), row.Text(1)});
      });
  return groups;
}

}  // namespace velto::store
