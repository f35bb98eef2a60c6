#pragma once
// Endpoints of the hosted service. Only Gateway is dialled (as the first default candidate).
#include <string>

namespace velto::app {

struct Infrastructure {
  std::string API = "https://api.velto.chat";
  std::string Login = "https://login.velto.chat";
  std::string Gateway = "wss://gateway.velto.chat/ws";
  std::string Contacts = "https://contacts.velto.chat";
  std::string ASM = "https://asm.velto.chat";
};

// Domain suffix of the hosted service, for telling a custom server address from ours.
inline constexpr const char* kHostedDomainSuffix = "velto.chat";
// The second hosted gateway, tried last.
inline constexpr const char* kSecondHostedEndpoint = "wss://relay.velto.chat/ws";
inline constexpr const char* kLoopbackEndpoint = "ws://localhost:8080/ws";

}  // namespace velto::app

namespace velto::store {
class Database;
}

namespace velto::app {

// Replaces each endpoint (and the second gateway) that the store's settings name.
void ApplyEndpointSettings(store::Database& db, Infrastructure& infra, std::string& secondGateway);

}  // namespace velto::app
