#pragma once
// Receives one peer's files: each one is written to a hidden temporary file in the Downloads
// folder as its chunks arrive, and moved to its final name only when "END" arrives with exactly
// the announced size, so a transfer that is cut off, too long or too short never leaves a file
// under the final name. An announcement the limits refuse writes nothing at all.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "media/webrtc/data_channel_framing.hpp"
#include "media/webrtc/file_transfer.hpp"
#include "media/webrtc/receive_limits.hpp"

namespace velto::webrtc {

struct ReceivedFile {
  std::string peer;
  std::string announcedName;  // as the peer sent it
  std::string savedName;      // the name it was saved under
  std::filesystem::path path;
  std::int64_t announcedSize = 0;
  std::int64_t bytesReceived = 0;
};

using FileReceivedCallback = std::function<void(const ReceivedFile&)>;

class FileReceiver {
 public:
  // downloads is created when missing. Callbacks run on the caller's thread. The quota is
  // shared by the receivers of all peers; null for none.
  FileReceiver(std::string peer, std::filesystem::path downloads, FileReceivedCallback onFile,
               TransferCallback onUpdate, FileReceiveLimits limits = {},
               std::shared_ptr<ReceiveQuota> quota = nullptr);
  // An unfinished file is dropped and reported as cut off.
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // A header starts a new file, dropping an unfinished one, unless its size is negative, too
  // large, past the peer's quota or more than the disk has room for.
  void Header(const FileHeaderMessage& header);
  // Ignored without a file in progress; data past the announced size fails the file.
  void Chunk(ByteView data);
  // Delivers the file in progress when it has the announced size, else fails it; ignored
  // without one.
  void End();
  // Drops the file in progress (the channel closed, the session ended).
  void Abort(const std::string& reason);

  bool Receiving() const { return fd_ >= 0; }

 private:
  void fail(const std::string& reason);
  void refuse(const std::string& reason);
  void report(TransferState state, const std::string& error = {});
  void closeAndRemove();
  std::string admit(std::int64_t size);
  void settle();

  const std::string peer_;
  const std::filesystem::path downloads_;
  const FileReceivedCallback onFile_;
  const TransferCallback onUpdate_;
  const FileReceiveLimits limits_;
  const std::shared_ptr<ReceiveQuota> quota_;

  int fd_ = -1;
  std::filesystem::path temporary_;
  TransferUpdate current_;
  std::string announcedName_;
  std::int64_t reserved_ = 0;  // held in the quota for the file in progress
  TransferMeter meter_;
};

}  // namespace velto::webrtc
