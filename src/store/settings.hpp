#pragma once
// Key-value settings in the Profile table. A missing row reads as the empty text.
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace velto::store {

namespace setting {
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kAvatar = "avatar";
inline constexpr std::string_view kNotifySounds = "notify_sounds";  // "0" = cues off
inline constexpr std::string_view kCompactMode = "compact_mode";    // "1" = compact layout
inline constexpr std::string_view kMood = "mood";
// Written by the settings dialog.
inline constexpr std::string_view kServerAddr = "server_addr";
inline constexpr std::string_view kSoundEnabled = "sound_enabled";  // "true" or "false"
// The mesh, read when it starts ("1" = on; both off unless the user turns them on).
inline constexpr std::string_view kMeshDhtServer = "mesh_dht_server";
inline constexpr std::string_view kMeshLegacySignal = "mesh_legacy_signal";
// The hosted service's endpoints; a missing or empty row keeps the built-in address.
inline constexpr std::string_view kEndpointGateway = "endpoint_gateway";
inline constexpr std::string_view kEndpointSecondGateway = "endpoint_second_gateway";
inline constexpr std::string_view kEndpointApi = "endpoint_api";
inline constexpr std::string_view kEndpointLogin = "endpoint_login";
inline constexpr std::string_view kEndpointContacts = "endpoint_contacts";
inline constexpr std::string_view kEndpointAsm = "endpoint_asm";
}  // namespace setting

std::string ReadSetting(Database& db, std::string_view key);
void WriteSetting(Database& db, std::string_view key, std::string_view value);

}  // namespace velto::store
