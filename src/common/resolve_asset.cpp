/*
 * Resolves an asset path by probing a fixed list of places in order and returning the first that
 * exists, or the input when none does.
 */
#include "common/resolve_asset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velto {

namespace {

// Any kind of entry counts, directories too.
bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string join(const std::string& dir, const std::string& rel) {
  if (dir.empty()) return rel;
  return dir.back() == '/' ? dir + rel : dir + "/" + rel;
}

std::string executableDir() {
  char buf[4096];
  // readlink adds no terminator and returns the length, so the string below is built from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return slash == std::string::npos ? std::string{} : exe.substr(0, slash);
}

}  // namespace

std::string ResolveAsset(const std::string& path) {
  if (exists(path)) return path;
  // Looked up once per process. It is empty when the link cannot be read, and then both places
  // relative to the executable are skipped.
  static const std::string exeDir = executableDir();
  if (!exeDir.empty()) {
    std::string candidate = join(exeDir, path);
    if (exists(candidate)) return candidate;
  }
  const char* env = std::getenv("Velto_ASSETS");
  if (env != nullptr && *env != '\0') {
    std::string candidate = join(env, path);
    if (exists(candidate)) return candidate;
  }
  // An installed program: <prefix>/bin/velto reads <prefix>/share/velto/assets/...
  if (!exeDir.empty()) {
    std::string candidate = join(exeDir + "/../share/velto", path);
    if (exists(candidate)) return candidate;
  }
#ifdef VELTO_INSTALL_DATA_DIR
  if (std::string candidate = join(VELTO_INSTALL_DATA_DIR, path); exists(candidate)) {
    return candidate;
  }
#endif
  return path;
}

}  // namespace velto
