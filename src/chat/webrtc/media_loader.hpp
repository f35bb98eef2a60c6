#pragma once
// Finds and loads the media module once per process: beside the running executable first (the
// build tree, a relocated install), then the install's library folder. The module stays loaded
// until the process ends. Loading takes a few milliseconds and maps GStreamer: not on the UI
// thread.
#include <filesystem>
#include <string>
#include <vector>

#include "chat/webrtc/media_module.hpp"

namespace velto::webrtc {

struct LoadedMediaModule {
  const MediaModule* module = nullptr;  // null when loading failed
  std::string error;                    // "calls unavailable: ..." when it did
};

// The folders searched, in order.
std::vector<std::filesystem::path> MediaModuleSearchPath();
// The module file in the first folder that holds one; empty when none does. Loads nothing.
std::filesystem::path FindMediaModule(const std::vector<std::filesystem::path>& folders);
// Loads from the first folder that holds the module. Every call tries again.
LoadedMediaModule LoadMediaModuleFrom(const std::vector<std::filesystem::path>& folders);
// The process's module, loaded on the first call; later calls return the same result.
const LoadedMediaModule& MediaModuleInstance();

}  // namespace velto::webrtc
