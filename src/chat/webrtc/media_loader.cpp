/*
 * Builds a list of candidate folders, takes the first one that holds the module file, opens it
 * with dlopen and accepts its table only if the ABI number matches. Failures come back as text in
 * the result. MediaModuleInstance runs this chain once and shares the outcome with the whole
 * process.
 */
#include "chat/webrtc/media_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

namespace velto::webrtc {

std::vector<std::filesystem::path> MediaModuleSearchPath() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  // The link names the running binary itself, so the result does not depend on the working
  // directory. If it cannot be read, only the install folder is searched.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders.push_back(exe.parent_path());
    // One level above the executable's folder: for /opt/x/bin/app the relative directory is
    // appended to /opt/x.
    folders.push_back(exe.parent_path().parent_path() / VELTO_MEDIA_MODULE_RELATIVE_DIR);
  }
  folders.emplace_back(VELTO_MEDIA_MODULE_INSTALL_DIR);
  return folders;
}

std::filesystem::path FindMediaModule(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) {
    const auto file = folder / kMediaModuleFile;
    std::error_code ec;
    // With the error code overload, a missing or unreadable folder counts as no match instead of
    // throwing.
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return {};
}

LoadedMediaModule LoadMediaModuleFrom(const std::vector<std::filesystem::path>& folders) {
  LoadedMediaModule loaded;
  const auto file = FindMediaModule(folders);
  if (file.empty()) {
    std::string tried;
    for (const auto& folder : folders) tried += (tried.empty() ? "" : ", ") + folder.string();
    loaded.error = "calls unavailable: " + std::string(kMediaModuleFile) + " not found in " +
                   (tried.empty() ? "no folder" : tried);
    return loaded;
  }
  // Never closed: sessions, tracks and channels made by the module live on code inside it.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    loaded.error = "calls unavailable: " + std::string(why ? why : file.string());
    return loaded;
  }
  using Entry = const MediaModule* (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, kMediaModuleEntry));
  const MediaModule* module = entry ? entry() : nullptr;
  if (!module || module->abi != kMediaModuleAbi) {
    loaded.error = "calls unavailable: " + file.string() + " is not this version's media module";
    return loaded;
  }
  loaded.module = module;
  return loaded;
}

const LoadedMediaModule& MediaModuleInstance() {
  static std::once_flag once;
  static LoadedMediaModule loaded;
  // A failed load is kept as well, so later calls return the same error without searching again.
  std::call_once(once, [] { loaded = LoadMediaModuleFrom(MediaModuleSearchPath()); });
  return loaded;
}

}  // namespace velto::webrtc
