#pragma once
// Finds and loads the media module once per process: from the install's own library folder
// (../lib/velto beside the program's folder), then from beside the program (the build tree),
// then from the configured install folder. A module is loaded only when it, its folder and every
// folder above belong to root or to the program's owner and none is writable by group or
// others (a world-writable folder with the sticky bit, such as /tmp, is allowed above it); the
// file is opened without following a link and the opened file itself is what is loaded. The
// module stays loaded until the process ends. Loading takes a few milliseconds and maps
// GStreamer: not on the UI thread.
#include <filesystem>
#include <string>
#include <vector>

#include "media/webrtc/media_module.hpp"

namespace velto::webrtc {

struct LoadedMediaModule {
  const MediaModule* module = nullptr;  // null when loading failed
  std::string error;                    // "calls unavailable: ..." when it did
};

// The folders searched, in order.
std::vector<std::filesystem::path> MediaModuleSearchPath();
// The module file in the first folder that holds one that may be loaded; empty when none does.
// Loads nothing.
std::filesystem::path FindMediaModule(const std::vector<std::filesystem::path>& folders);
// Loads from the first folder that holds a module that may be loaded. Every call tries again.
LoadedMediaModule LoadMediaModuleFrom(const std::vector<std::filesystem::path>& folders);
// The process's module, loaded on the first call; later calls return the same result.
const LoadedMediaModule& MediaModuleInstance();

}  // namespace velto::webrtc
