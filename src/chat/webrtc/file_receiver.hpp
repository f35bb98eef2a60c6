#pragma once
// Receives one peer's files: each one is written to a hidden temporary file in the Downloads
// folder as its chunks arrive, and moved to its final name only when "END" arrives, so a
// transfer that is cut off never leaves a file under the final name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "chat/webrtc/data_channel_framing.hpp"
#include "chat/webrtc/file_transfer.hpp"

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
  // downloads is created when missing. Callbacks run on the caller's thread.
  FileReceiver(std::string peer, std::filesystem::path downloads, FileReceivedCallback onFile,
               TransferCallback onUpdate);
  // An unfinished file is dropped and reported as cut off.
  ~FileReceiver();
  FileReceiver(const FileReceiver&) = delete;
  FileReceiver& operator=(const FileReceiver&) = delete;

  // A header starts a new file, dropping an unfinished one.
  void Header(const FileHeaderMessage& header);
  // Ignored without a file in progress.
  void Chunk(ByteView data);
  // Delivers the file in progress; ignored without one.
  void End();
  // Drops the file in progress (the channel closed, the session ended).
  void Abort(const std::string& reason);

  bool Receiving() const { return fd_ >= 0; }

 private:
  void fail(const std::string& reason);
  void report(TransferState state, const std::string& error = {});
  void closeAndRemove();

  const std::string peer_;
  const std::filesystem::path downloads_;
  const FileReceivedCallback onFile_;
  const TransferCallback onUpdate_;

  int fd_ = -1;
  std::filesystem::path temporary_;
  TransferUpdate current_;
  std::string announcedName_;
  TransferMeter meter_;
};

}  // namespace velto::webrtc
