/*
 * Reads and writes single settings as text; key is the table's primary key, so INSERT OR REPLACE
 * keeps one row per setting.
 */
#include "store/settings.hpp"

namespace velto::store {

std::string ReadSetting(Database& db, std::string_view key) {
  std::string value;
  db.Run("SELECT value FROM Profile WHERE key = ?", {key},
         [&](const Row& row) { value = row.Text(0); });
  return value;
}

void WriteSetting(Database& db, std::string_view key, std::string_view value) {
  db.Run("INSERT OR REPLACE INTO Profile (key, value) VALUES (?, ?)", {key, value});
}

}  // namespace velto::store
