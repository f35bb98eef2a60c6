#include "media/webrtc/media_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace velto::webrtc {
namespace {

// The owner a module must share with the program (root is trusted too).
uid_t programOwner() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) == 0) return st.st_uid;
  return ::geteuid();
}

// Why nobody but root and the program's owner could have written what `st` describes, or empty.
std::string untrusted(const struct stat& st, uid_t owner, bool allowSticky) {
  if (st.st_uid != 0 && st.st_uid != owner)
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to the program's owner";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (allowSticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return {};
    return "it is writable by group or others";
  }
  return {};
}

// An open descriptor of the folder's module when it and the folders holding it are trusted;
// otherwise -1 and, when there is a module file at all, the reason in `why`.
int openTrusted(const std::filesystem::path& folder, uid_t owner, std::string& why,
                std::filesystem::path& file) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(folder, ec);
  if (ec) return -1;
  file = real / kMediaModuleFile;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) why = file.string() + " is a symbolic link";
    return -1;
  }
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    reason = "it is not a regular file";
  else
    reason = untrusted(st, owner, false);
  // The module's own folder may not be sticky: anyone could put a module there.
  for (auto dir = real; reason.empty(); dir = dir.parent_path()) {
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0) {
      reason = "cannot check " + dir.string() + ": " + std::strerror(errno);
      break;
    }
    if (std::string r = untrusted(ds, owner, dir != real); !r.empty())
      reason = "its folder " + dir.string() + ": " + r;
    if (dir == dir.root_path()) break;
  }
  if (!reason.empty()) {
    ::close(fd);
    why = file.string() + " is not loaded: " + reason;
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::filesystem::path> MediaModuleSearchPath() {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    folders.push_back(exe.parent_path().parent_path() / VELTO_MEDIA_MODULE_RELATIVE_DIR);
    folders.push_back(exe.parent_path());
  }
  folders.emplace_back(VELTO_MEDIA_MODULE_INSTALL_DIR);
  return folders;
}

std::filesystem::path FindMediaModule(const std::vector<std::filesystem::path>& folders) {
  const uid_t owner = programOwner();
  for (const auto& folder : folders) {
    std::string why;
    std::filesystem::path file;
    const int fd = openTrusted(folder, owner, why, file);
    if (fd < 0) continue;
    ::close(fd);
    return file;
  }
  return {};
}

LoadedMediaModule LoadMediaModuleFrom(const std::vector<std::filesystem::path>& folders) {
  LoadedMediaModule loaded;
  const uid_t owner = programOwner();
  std::string refused;
  for (const auto& folder : folders) {
    std::string why;
    std::filesystem::path file;
    const int fd = openTrusted(folder, owner, why, file);
    if (fd < 0) {
      if (refused.empty()) refused = why;
      continue;
    }
    // Loads the very file that was checked, whatever its path names by now. Never closed:
    // sessions, tracks and channels made by the module live on code inside it.
    const std::string opened = "/proc/self/fd/" + std::to_string(fd);
    void* handle = dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    ::close(fd);
    if (!handle) {
      // dlerror names the descriptor's path; the user wants the module's.
      const char* error = dlerror();
      std::string text = error ? error : "cannot be loaded";
      if (text.starts_with(opened + ": ")) text.erase(0, opened.size() + 2);
      loaded.error = "calls unavailable: " + file.string() + ": " + text;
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
  if (!refused.empty()) {
    loaded.error = "calls unavailable: " + refused;
    return loaded;
  }
  std::string tried;
  for (const auto& folder : folders) tried += (tried.empty() ? "" : ", ") + folder.string();
  loaded.error = "calls unavailable: " + std::string(kMediaModuleFile) + " not found in " +
                 (tried.empty() ? "no folder" : tried);
  return loaded;
}

const LoadedMediaModule& MediaModuleInstance() {
  static std::once_flag once;
  static LoadedMediaModule loaded;
  std::call_once(once, [] { loaded = LoadMediaModuleFrom(MediaModuleSearchPath()); });
  return loaded;
}

}  // namespace velto::webrtc
