#pragma once
// Files with the peers of call sessions: the conversation's file action streams the chosen file
// over the peer's data channel, a received file is saved into Downloads with its transfer record,
// its note and a notification, and each transfer shows as a row in its conversation with
// progress, rate and size, then "Open" and "Show in folder".
#include <QPointer>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/observers.hpp"
#include "media/webrtc/call_stack.hpp"
#include "media/webrtc/data_channel_media.hpp"

namespace velto::ui {
class TransferRow;
}
namespace velto::store {
class Database;
}

namespace velto::app {

class VeltoApp;
class CallFlow;
class ConversationService;

// What the transfers reach: the store for the records and notes, the open conversations for
// their rows, notifications, and the call sessions' ends. Null members are skipped.
struct FileTransferContext {
  store::Database* db = nullptr;
  ConversationService* conversations = nullptr;  // UI thread
  std::function<void(const std::string& title, const std::string& body)> notify;
  Observers<std::string>* sessionEnded = nullptr;  // a call session ended on this side
  // Where the file manager's D-Bus call waits, off the UI thread; empty: at once.
  std::function<void(std::function<void()>)> runInBackground;
};

class FileTransfers {
 public:
  // downloads: where received files go (the user's home, then "Downloads").
  FileTransfers(FileTransferContext context, webrtc::CallStack& calls,
                std::filesystem::path downloads);
  virtual ~FileTransfers();
  FileTransfers(const FileTransfers&) = delete;
  FileTransfers& operator=(const FileTransfers&) = delete;

  webrtc::DataChannelMedia& Media() { return *media_; }
  std::shared_ptr<webrtc::DataChannelMedia> SharedMedia() const { return media_; }
  // UI thread. Streams the file to the peer; the error text when it cannot start. Without a
  // session with the peer, one that carries only the data channel is opened first (when
  // OpenSession is set) and the file waits for its channel.
  std::string SendFile(const std::string& peer, const std::string& path);
  std::function<void(const std::string& peer, std::function<void(const std::string&)> done)>
      OpenSession;

  // The file-received handler: record, note, notification and the conversation's bubble.
  // Runs on the channel's thread.
  void onFile(const webrtc::ReceivedFile& file);

  // Every transfer update as the conversation shows it, on the UI thread.
  Observers<webrtc::TransferUpdate> Updates;

 private:
  struct Row {
    QPointer<ui::TransferRow> widget;
    std::filesystem::path path;
  };
  void onUpdate(const webrtc::TransferUpdate& update);    // any thread
  void showUpdate(const webrtc::TransferUpdate& update);  // UI thread
  void open(std::uint64_t id, bool folder);
  void showSendFailure(const std::string& peer, const std::string& path, const std::string& why);

  const FileTransferContext context_;
  webrtc::CallStack& calls_;
  const std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posts to the UI check it
  std::map<std::uint64_t, Row> rows_;                            // UI thread
  std::map<std::string, std::vector<std::string>> waiting_;      // files per session being opened
  Subscription sessionEnded_;
  // Last: gone first. The call windows may hold it a moment longer for video frames, so the
  // destructor first takes its callbacks back.
  std::shared_ptr<webrtc::DataChannelMedia> media_;
};

// Files for the calls module's sessions: registers every data channel, hooks the conversation's
// file action, and drops unfinished files when a session ends. Keep the result while the
// application runs.
// Also gives the call windows the channels for their video frames.
std::unique_ptr<FileTransfers> InstallFileTransfers(VeltoApp& app, CallFlow& flow);

}  // namespace velto::app
