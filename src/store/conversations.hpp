#pragma once
// Group conversations known to the client (type 2).
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace velto::store {

// Group upsert: replaces the row with the same conversation id.
void UpsertGroup(Database& db, std::string_view convoId, std::string_view name);

// Group name query: empty when the chat is not a known group.
std::string QueryGroupName(Database& db, std::string_view chat);

struct GroupRow {
  std::string convoId;
  std::string name;
};

// Group list query: every known group, by name.
std::vector<GroupRow> QueryGroups(Database& db);

}  // namespace velto::store
