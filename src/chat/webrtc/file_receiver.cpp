/*
 * Writes incoming files to disk, one at a time per object. A header opens a temporary file, chunks
 * are appended to it, and the end closes it and places it under its final name. An open fd_ is
 * what marks a transfer as running: a chunk, end or abort that finds it at -1 does nothing.
 * Nothing here locks, so the owner must not let two calls overlap.
 */
#include "chat/webrtc/file_receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chat/webrtc/received_file_names.hpp"
#include "common/log.hpp"

namespace velto::webrtc {

// The counter starts at 1 and fetch_add returns the value before the addition, so the first id is
// 1. That leaves 0 free for FileSender to mean "no transfer".
std::uint64_t NextTransferId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {

// write may take fewer bytes than asked: of 1000 bytes it may take 600, and the next round offers
// the remaining 400. An interrupted call (EINTR) wrote nothing and is repeated.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FileReceiver::FileReceiver(std::string peer, std::filesystem::path downloads,
                           FileReceivedCallback onFile, TransferCallback onUpdate)
    : peer_(std::move(peer)),
      downloads_(std::move(downloads)),
      onFile_(std::move(onFile)),
      onUpdate_(std::move(onUpdate)) {}

FileReceiver::~FileReceiver() {
  // Abort reports through onUpdate_, so whatever that callback uses must still exist when the
  // receiver is destroyed.
  if (Receiving()) Abort("the transfer was cut off");
}

void FileReceiver::report(TransferState state, const std::string& error) {
  current_.state = state;
  current_.error = error;
  current_.bytesPerSecond = meter_.Rate(current_.doneBytes);
  if (onUpdate_) onUpdate_(current_);
}

void FileReceiver::closeAndRemove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void FileReceiver::fail(const std::string& reason) {
  // Cleaning up first means the callback already sees Receiving() false and the temporary file
  // unlinked.
  closeAndRemove();
  report(TransferState::Failed, reason);
}

void FileReceiver::Header(const FileHeaderMessage& header) {
  if (Receiving()) Abort("the transfer was cut off by the next file");

  current_ = {};
  current_.id = NextTransferId();
  current_.direction = TransferDirection::Incoming;
  current_.peer = peer_;
  current_.name = SafeFileName(header.name);
  current_.totalBytes = header.size;
  announcedName_ = header.name;
  meter_.Start();

  std::error_code ec;
  std::filesystem::create_directories(downloads_, ec);
  if (ec) {
    Logf("save file: %s", ec.message().c_str());
    report(TransferState::Failed, "cannot create " + downloads_.string() + ": " + ec.message());
    return;
  }
  std::string pattern = (downloads_ / ".velto-receiving-XXXXXX").string();
  // mkostemp replaces the X's in pattern with the name it chose, so pattern is the real path from
  // here on.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    Logf("save file: %s", why.c_str());
    report(TransferState::Failed, why);
    return;
  }
  ::fchmod(fd, 0644);
  // Set only once the file exists, so after a failure above Receiving() stays false and the chunks
  // of that file are ignored.
  fd_ = fd;
  temporary_ = pattern;
  report(TransferState::Running);
}

void FileReceiver::Chunk(ByteView data) {
  if (!Receiving()) return;
  std::string error;
  if (!writeAll(fd_, data.data(), data.size(), error)) {
    Logf("save file: %s", error.c_str());
    fail(error);
    return;
  }
  current_.doneBytes += static_cast<std::int64_t>(data.size());
  if (meter_.Due()) report(TransferState::Running);
}

void FileReceiver::End() {
  if (!Receiving()) return;
  const int fd = fd_;
  // Given up before the close, so a failed close is not followed by a second one on the same
  // descriptor.
  fd_ = -1;
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    Logf("save file: %s", why.c_str());
    ::unlink(temporary_.c_str());
    temporary_.clear();
    report(TransferState::Failed, why);
    return;
  }
  std::string error;
  const std::filesystem::path saved =
      PlaceWithoutOverwrite(temporary_, downloads_, current_.name, error);
  if (saved.empty()) {
    Logf("save file: %s", error.c_str());
    ::unlink(temporary_.c_str());
    temporary_.clear();
    report(TransferState::Failed, error);
    return;
  }
  temporary_.clear();
  // The saved name can differ from the announced one, so the updates switch to it.
  current_.name = saved.filename().string();
  current_.path = saved;
  if (onFile_)
    onFile_(ReceivedFile{peer_, announcedName_, current_.name, saved, current_.totalBytes,
                         current_.doneBytes});
  report(TransferState::Finished);
}

void FileReceiver::Abort(const std::string& reason) {
  if (!Receiving()) return;
  fail(reason);
}

}  // namespace velto::webrtc
