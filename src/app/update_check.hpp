#pragma once
// The update check after each sign-in: ask the version endpoint, fall back to the signed-in
// server's own "/version", and tell the user when a newer version than ours is out.
#include <chrono>
#include <string>
#include <string_view>

namespace velto::app {

class VeltoApp;

inline constexpr const char* kVersionEndpoint = "https://update.velto.chat/version";
inline constexpr const char* kOwnVersion = "1.0.0-Velto (Forensic)";

struct UpdateCheckOptions {
  std::string endpoint = kVersionEndpoint;
  std::string ownVersion = kOwnVersion;
  std::chrono::milliseconds timeout{10000};  // per request
};

struct UpdateCheckResult {
  std::string answeredBy;  // the address that gave a response; empty when neither did
  std::string version;     // the answer's "version", empty when missing or not JSON
  bool newer = false;      // version is a later release than ours
};

// The server address turned into its "/version" address: the first "ws" becomes "http",
// a trailing "/cable" goes, "/version" is appended.
std::string FallbackVersionAddress(std::string serverAddress);

// Compares the leading dotted numbers of two versions ("1.0.10-beta" reads as 1.0.10; missing
// parts count as 0): negative, zero or positive. Nothing for a text without a leading number.
struct VersionOrder {
  bool comparable = false;
  int order = 0;
};
VersionOrder CompareVersions(std::string_view a, std::string_view b);

// Blocks: the requests, the decoding and the comparison, nothing else.
UpdateCheckResult RunUpdateCheck(const std::string& serverAddress,
                                 const UpdateCheckOptions& options = {});

// Starts the check on a task and returns at once. A newer version is logged and, while the
// main window exists, announced by a desktop notification.
void CheckForUpdates(VeltoApp& app, UpdateCheckOptions options = {});

}  // namespace velto::app
