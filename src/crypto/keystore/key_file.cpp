/*
 * Reads a 32-byte wrapping key from a file, or makes one there without two processes ending up
 * with different keys. ReadOrCreateKeyFile first tries ReadKeyFile and goes on just when that
 * reports kMissing. The new key is written and synced under a temporary name, linked to its real
 * name, and then the directory is synced. When another process links first, its key is read back
 * and the fresh one is dropped.
 */
#include "crypto/keystore/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::keystore {

namespace {

std::string errnoText(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// write() may take fewer bytes than asked, so the loop carries on from where it stopped; an
// interrupted call is tried again.
bool writeAll(int fd, const std::uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void syncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

KeyFileResult ReadKeyFile(const std::filesystem::path& path) {
  KeyFileResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent directory gives ENOENT too, so it counts as kMissing; a symbolic link at
    // path fails under O_NOFOLLOW and is kError.
    result.status = errno == ENOENT ? KeyFileStatus::kMissing : KeyFileStatus::kError;
    result.error = errnoText("open", path);
    return result;
  }
  struct stat st {};
  // The status is still kError by default here, so a file of, say, 31 bytes is refused and not
  // taken for a missing one, which would start creation.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(result.key.bytes.size())) {
    ::close(fd);
    result.error = "key file " + path.string() + " is not a 32-byte regular file";
    return result;
  }
  size_t have = 0;
  while (have < result.key.bytes.size()) {
    ssize_t n = ::read(fd, result.key.bytes.data() + have, result.key.bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have != result.key.bytes.size()) {
    result.error = "short read of key file " + path.string();
    return result;
  }
  result.status = KeyFileStatus::kOk;
  return result;
}

KeyFileResult ReadOrCreateKeyFile(const std::filesystem::path& path) {
  KeyFileResult existing = ReadKeyFile(path);
  if (existing.status != KeyFileStatus::kMissing) return existing;

  KeyFileResult result;
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    result.error = errnoText("create directory", dir);
    return result;
  }
  // Written in full under a temporary name (mkstemp makes it 0600), then linked into place:
  // link() never replaces a key another process put there first.
  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    result.error = errnoText("create", temp);
    return result;
  }
  WrappingKey fresh;
  if (sodium_init() < 0) {
    ::close(fd);
    ::unlink(temp.c_str());
    result.error = "no cryptographic random source";
    return result;
  }
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, fresh.bytes.data(), fresh.bytes.size()) &&
                 ::fsync(fd) == 0;
  // close() and unlink() may change errno, so the value left by the failed step is kept for the
  // message.
  int writeErrno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    errno = writeErrno;
    result.error = errnoText("write", temp);
    return result;
  }
  int linked = ::link(temp.c_str(), path.c_str());
  int linkErrno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (linkErrno == EEXIST) return ReadKeyFile(path);
    errno = linkErrno;
    result.error = errnoText("create", path);
    return result;
  }
  // Syncing the file does not cover its directory entry; without this a crash could lose the name,
  // and the key with it.
  syncDirectory(dir.empty() ? std::filesystem::path(".") : dir);
  result.status = KeyFileStatus::kOk;
  result.key = fresh;
  return result;
}

}  // namespace velto::keystore
