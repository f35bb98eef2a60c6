/*
 * Lets stored settings override the built-in endpoints: each setting key is paired with the string
 * it replaces, and a setting that reads as empty leaves that string as it was.
 */
#include "core/infrastructure.hpp"
#include "store/settings.hpp"

namespace velto::app {

void ApplyEndpointSettings(store::Database& db, Infrastructure& infra, std::string& secondGateway) {
  namespace setting = store::setting;
  // The pointers aim into the caller's objects, so the loop writes straight through them.
  const std::pair<std::string_view, std::string*> endpoints[] = {
      {setting::kEndpointGateway, &infra.Gateway},
      {setting::kEndpointSecondGateway, &secondGateway},
      {setting::kEndpointApi, &infra.API},
      {setting::kEndpointLogin, &infra.Login},
      {setting::kEndpointContacts, &infra.Contacts},
      {setting::kEndpointAsm, &infra.ASM},
  };
  for (const auto& [key, field] : endpoints) {
    std::string value = store::ReadSetting(db, key);
    if (!value.empty()) *field = std::move(value);
  }
}

}  // namespace velto::app
