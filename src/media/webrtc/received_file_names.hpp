#pragma once
// Names for files a peer sends. The announced name is untrusted: it is cut to a plain name that
// stays inside the Downloads folder, and a file is never put over one that exists already.
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::webrtc {

// The last path element of the announced name ("/" and "\" both separate), without control
// characters, leading dots or spaces, and at most kMaxNameBytes bytes (the extension kept).
// Names left empty, or "." and "..", become "received file".
std::string SafeFileName(std::string_view announced);
inline constexpr std::size_t kMaxNameBytes = 200;

// "name.ext" for attempt 0, then "name (1).ext", "name (2).ext", ...
std::string NumberedName(std::string_view name, int attempt);

// The user's Downloads folder: home, then "Downloads".
std::filesystem::path DownloadsFolder(const std::filesystem::path& home);

// Moves the finished temporary file into folder under name, or "name (1).ext" and so on when
// taken, never replacing a file. Returns the final path, or an empty path with error set.
std::filesystem::path PlaceWithoutOverwrite(const std::filesystem::path& temporary,
                                            const std::filesystem::path& folder,
                                            const std::string& name, std::string& error);

}  // namespace velto::webrtc
