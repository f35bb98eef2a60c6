#pragma once
// Finds an asset file named by a relative path such as "assets/sounds/Login.wav".
#include <string>

namespace velto {

// Tries the path as given, then beside the running executable, then under $Velto_ASSETS, then in
// the installed data directory: <executable>/../share/velto, then the one the build was
// configured to install into.
// Returns the input unchanged when no candidate exists, so the caller's own fallback applies.
std::string ResolveAsset(const std::string& path);

}  // namespace velto
