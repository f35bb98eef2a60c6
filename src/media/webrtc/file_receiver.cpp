/*
 * Writes one incoming file at a time to a temporary file and gives it its final name once
 * complete. An open fd_ marks a file in progress: Header opens it, and Chunk, End and Abort do
 * nothing without it. Bytes reserved by admit are settled on each way out, before the result is
 * reported. There is no lock here, so callers must not overlap calls on one receiver.
 */
#include "media/webrtc/file_receiver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "media/webrtc/human_size.hpp"
#include "media/webrtc/received_file_names.hpp"

namespace velto::webrtc {

// Numbering starts at 1, which leaves 0 free for "no transfer", as FileSender uses it. Sent and
// received files share the counter, from several threads.
std::uint64_t NextTransferId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {

// A write may take only part of the data: if 10,000 of 16,000 bytes go out, the loop continues
// with the remaining 6,000. An interrupted call is simply repeated.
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
                           FileReceivedCallback onFile, TransferCallback onUpdate,
                           FileReceiveLimits limits, std::shared_ptr<ReceiveQuota> quota)
    : peer_(std::move(peer)),
      downloads_(std::move(downloads)),
      onFile_(std::move(onFile)),
      onUpdate_(std::move(onUpdate)),
      limits_(std::move(limits)),
      quota_(std::move(quota)) {}

FileReceiver::~FileReceiver() {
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
  // Ends Receiving(); with temporary_ cleared too, a second call finds nothing to do.
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void FileReceiver::settle() {
  if (quota_ && reserved_ > 0) quota_->Settle(peer_, reserved_, current_.doneBytes);
  // Zeroing the reservation makes a repeated call harmless, so the same bytes are not settled
  // twice.
  reserved_ = 0;
}

void FileReceiver::fail(const std::string& reason) {
  Logf("[WebRTC] file %s from %s failed: %s", current_.name.c_str(), peer_.c_str(), reason.c_str());
  // Cleanup precedes the report, so a callback that sees Failed finds no file in progress and no
  // reservation held.
  closeAndRemove();
  settle();
  if (quota_) quota_->NoteFailure(peer_);
  report(TransferState::Failed, reason);
}

// Used before a temporary file exists, so there is nothing to close or unlink. A refusal still
// counts as a failure with the quota.
void FileReceiver::refuse(const std::string& reason) {
  Logf("[WebRTC] refused file %s from %s: %s", current_.name.c_str(), peer_.c_str(),
       reason.c_str());
  settle();
  if (quota_) quota_->NoteFailure(peer_);
  report(TransferState::Failed, reason);
}

// Why a file of this size cannot be taken, or empty; holds its bytes in the quota when it can.
std::string FileReceiver::admit(std::int64_t size) {
  if (size < 0) return "the announced size (" + std::to_string(size) + " bytes) is not valid";
  if (size > limits_.maxFileSize)
    return "the file is too large (" + humanSize(size) + "; files up to " +
           humanSize(limits_.maxFileSize) + " are accepted)";
  const auto free = limits_.freeSpace ? limits_.freeSpace(downloads_) : FreeSpaceOf(downloads_);
  // With 5 GB free and 1 GB to keep, 4 GB fits and one byte more does not. Subtracting from the
  // free space avoids adding to a huge announced size, which could overflow. When the free space
  // is unknown, the test is passed.
  if (free && (*free < limits_.keepFree || *free - limits_.keepFree < size))
    return "not enough free space in Downloads (" + humanSize(size) + " needed, " +
           humanSize(*free) + " free, " + humanSize(limits_.keepFree) + " always left free)";
  if (quota_) {
    // Reserving comes last, so a file refused by an earlier test leaves nothing held.
    std::string why = quota_->Reserve(peer_, size);
    if (!why.empty()) return why;
    reserved_ = size;
  }
  return {};
}

void FileReceiver::Header(const FileHeaderMessage& header) {
  if (Receiving()) Abort("the transfer was cut off by the next file");
  bool first = false;
  if (quota_ && quota_->Silenced(peer_, first)) {
    if (first)
      Logf("[WebRTC] ignoring files from %s for a while: too many failed transfers", peer_.c_str());
    // No update is sent and fd_ stays closed, so the chunks that follow are ignored as well.
    return;
  }

  current_ = {};
  current_.id = NextTransferId();
  current_.direction = TransferDirection::Incoming;
  current_.peer = peer_;
  current_.name = SafeFileName(header.name);
  current_.totalBytes = header.size;
  // The name as sent is kept for ReceivedFile, while the cleaned one in current_ is used for
  // saving.
  announcedName_ = header.name;
  meter_.Start();

  std::error_code ec;
  std::filesystem::create_directories(downloads_, ec);
  if (ec) {
    Logf("save file: %s", ec.message().c_str());
    report(TransferState::Failed, "cannot create " + downloads_.string() + ": " + ec.message());
    return;
  }
  if (const std::string why = admit(header.size); !why.empty()) {
    refuse(why);
    return;
  }
  std::string pattern = (downloads_ / ".velto-receiving-XXXXXX").string();
  // Replaces the X characters in pattern itself, so pattern holds the real path afterwards.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    Logf("save file: %s", why.c_str());
    // admit has already reserved the size, so it must be given back here.
    settle();
    report(TransferState::Failed, why);
    return;
  }
  ::fchmod(fd, 0644);
  fd_ = fd;
  temporary_ = pattern;
  report(TransferState::Running);
}

void FileReceiver::Chunk(ByteView data) {
  if (!Receiving()) return;
  // The whole file fails, not just the excess: with 100 bytes announced and 90 stored, a chunk of
  // 10 is taken and one of 11 ends the transfer.
  if (static_cast<std::int64_t>(data.size()) > current_.totalBytes - current_.doneBytes) {
    fail("more data arrived than the " + humanSize(current_.totalBytes) + " announced");
    return;
  }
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
  // An empty file passes, since 0 equals 0 without a single chunk.
  if (current_.doneBytes != current_.totalBytes) {
    fail("the transfer ended after " + humanSize(current_.doneBytes) + " of the " +
         humanSize(current_.totalBytes) + " announced");
    return;
  }
  const int fd = fd_;
  // Cleared before closing so no later path closes the descriptor again. The result of close
  // matters because a delayed write error can surface there, before the file gets its final name.
  fd_ = -1;
  if (::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    Logf("save file: %s", why.c_str());
    ::unlink(temporary_.c_str());
    temporary_.clear();
    settle();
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
    settle();
    report(TransferState::Failed, error);
    return;
  }
  // The file no longer lives under this path, so forgetting it keeps later cleanup from unlinking
  // it.
  temporary_.clear();
  settle();
  // The saved name can differ from the requested one when that was taken, and both callbacks below
  // should show the real one.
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
