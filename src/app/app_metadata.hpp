#pragma once
// The application's identity, registered with the toolkit before anything else runs.

namespace velto::app {

inline constexpr const char* kAppIdentifier = "chat.velto.desktop";
inline constexpr const char* kAppName = "Velto.exe";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr int kAppBuildNumber = 4;
inline constexpr bool kAppReleaseBuild = true;

void RegisterAppMetadata();

}  // namespace velto::app
