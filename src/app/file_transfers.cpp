/*
 * Connects file transfers over data channels to the conversation views, the database and the
 * desktop. SendFile uses an existing session or queues paths until one opens, and the media object
 * reports progress and received files through callbacks that are posted to the UI thread. Each
 * transfer shown gets one row, found again by its id. Posted work and row buttons hold a weak
 * reference to alive_, so they do nothing once this object is gone.
 */
#include "app/file_transfers.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "app/chat_registries.hpp"
#include "app/conversation_service.hpp"
#include "app/on_ui.hpp"
#include "app/velto_app.hpp"
#include "app/windows/call_windows.hpp"
#include "common/log.hpp"
#include "media/webrtc/human_size.hpp"
#include "media/webrtc/received_file_names.hpp"
#include "media/webrtc/transfer_text.hpp"
#include "store/messages.hpp"
#include "store/transfers.hpp"
#include "ui/transfers/transfer_row.hpp"

namespace velto::app {
namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

bool isFinal(webrtc::TransferState s) {
  return s == webrtc::TransferState::Finished || s == webrtc::TransferState::Failed ||
         s == webrtc::TransferState::Cancelled;
}

// The file manager's "show this item", or the folder itself where no file manager answers. The
// call waits for the bus, so it runs on the executor; only the fallback comes back to the UI
// thread.
void showInFolder(const std::function<void(std::function<void()>)>& runInBackground,
                  const std::filesystem::path& path) {
  // The path is captured by value because the task may run after the caller has returned.
  auto show = [path] {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(q(path.string())).toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    // An error reply or a 2000 ms timeout falls through to opening the parent folder.
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    onUi(
        [path] { QDesktopServices::openUrl(QUrl::fromLocalFile(q(path.parent_path().string()))); });
  };
  // Without a background runner the call is made right here, and the caller waits for the bus.
  if (runInBackground) return runInBackground(std::move(show));
  show();
}

}  // namespace

FileTransfers::FileTransfers(FileTransferContext context, webrtc::CallStack& calls,
                             std::filesystem::path downloads)
    : context_(std::move(context)), calls_(calls) {
  // The session check keeps a reference to calls, so the call stack must stay alive as long as the
  // media object can use it.
  media_ = std::make_shared<webrtc::DataChannelMedia>(
      std::move(downloads), [&calls](const std::string& peer) { return calls.HasSession(peer); });
  media_->SetOnFile([this](const webrtc::ReceivedFile& f) { onFile(f); });
  media_->SetOnTransfer([this](const webrtc::TransferUpdate& u) { onUpdate(u); });
  calls_.SetOnDataChannel([this](const std::string& peer, std::shared_ptr<webrtc::DataChannel> c) {
    media_->setupDataChannel(peer, std::move(c));
  });
  if (context_.sessionEnded)
    sessionEnded_ = context_.sessionEnded->subscribe(
        [this](const std::string& peer) { media_->EndSession(peer); });
}

// The media object is shared and may live on with other holders, so resetting the pointer is not
// enough. Every callback that captures this is cleared first.
FileTransfers::~FileTransfers() {
  calls_.SetOnDataChannel(nullptr);
  sessionEnded_.reset();
  media_->SetOnFile(nullptr);
  media_->SetOnTransfer(nullptr);
  media_.reset();
}

std::string FileTransfers::SendFile(const std::string& peer, const std::string& path) {
  // Queueing needs all three: no channel, no session and a way to open one. Otherwise the send is
  // tried at once and its error comes straight back.
  if (!media_->ChannelFor(peer) && !calls_.HasSession(peer) && OpenSession) {
    auto& files = waiting_[peer];
    files.push_back(path);
    // Only the first path opens a session. With three files sent in a row, the first makes the
    // size 1 and goes on; the second and third just join the queue. The empty result means queued,
    // not sent.
    if (files.size() > 1) return {};  // the session is on its way
    std::weak_ptr<int> alive = alive_;
    OpenSession(peer, [this, alive, peer](const std::string& error) {
      if (alive.expired()) return;
      // The queue is taken out and its entry erased before sending, so a later SendFile that finds
      // no session starts again at size 1 and opens a new one. If opening failed, each waiting
      // file gets its own failure row.
      const auto files = std::move(waiting_[peer]);
      waiting_.erase(peer);
      for (const auto& file : files) {
        const std::string e = error.empty() ? media_->SendFile(peer, file) : error;
        if (!e.empty()) {
          Logf("[WebRTC] SendFile error: %s", e.c_str());
          showSendFailure(peer, file, e);
        }
      }
    });
    return {};
  }
  std::string error = media_->SendFile(peer, path);
  if (!error.empty()) showSendFailure(peer, path, error);
  return error;
}

void FileTransfers::showSendFailure(const std::string& peer, const std::string& path,
                                    const std::string& why) {
  // Shown in the conversation too, not only logged.
  webrtc::TransferUpdate failed;
  // A send that failed may have no transfer id, so a fresh one gives it a row of its own instead
  // of changing another transfer's.
  failed.id = webrtc::NextTransferId();
  failed.peer = peer;
  failed.name = std::filesystem::path(path).filename().string();
  failed.state = webrtc::TransferState::Failed;
  failed.error = why;
  showUpdate(failed);
}

void FileTransfers::onFile(const webrtc::ReceivedFile& f) {
  // The records are written on the calling thread, before anything is posted, so the file is
  // recorded even if the posted work is later dropped.
  if (context_.db) {
    store::InsertTransfer(*context_.db,
                          {f.peer, f.savedName, f.path.string(), f.announcedSize, f.bytesReceived});
    store::InsertFileNote(*context_.db, f.peer, f.savedName);
  }
  const std::string body = "[File Received: " + f.savedName + "]";
  const std::string text =
      f.savedName + " (" + webrtc::humanSize(f.announcedSize) + ") saved to Downloads";
  std::weak_ptr<int> alive = alive_;
  // Strings are captured rather than f, which is only a reference to the caller's object. The
  // notification goes out even when no view is open for the bubble.
  onUi([this, alive, peer = f.peer, body, text] {
    if (alive.expired()) return;
    if (context_.notify) context_.notify("File received from " + peer, text);
    ChatLog* log = context_.conversations ? context_.conversations->log(peer) : nullptr;
    if (!log) return;
    log->addBubble(q(peer), q(body), false);
    log->refresh();
  });
}

void FileTransfers::onUpdate(const webrtc::TransferUpdate& update) {
  std::weak_ptr<int> alive = alive_;
  onUi([this, alive, update] {
    if (!alive.expired()) showUpdate(update);
  });
}

void FileTransfers::showUpdate(const webrtc::TransferUpdate& u) {
  // Subscribers are told before the row lookup, so they hear of transfers whose conversation has
  // no open view.
  Updates(u);
  auto it = rows_.find(u.id);
  if (it == rows_.end()) {
    ChatLog* log = context_.conversations ? context_.conversations->log(u.peer) : nullptr;
    if (!log) return;  // the conversation is not on screen
    std::weak_ptr<int> alive = alive_;
    const std::uint64_t id = u.id;
    // Wraps a button's action so that it carries the transfer's id rather than a pointer to its
    // row, and looks the row up when clicked. A click after the entry is gone finds nothing.
    auto guarded = [this, alive, id](auto action) {
      return [this, alive, id, action] {
        if (!alive.expired()) action(*this, id);
      };
    };
    ui::TransferRowProps props;
    props.OnOpen = guarded([](FileTransfers& t, std::uint64_t i) { t.open(i, false); });
    props.OnShowInFolder = guarded([](FileTransfers& t, std::uint64_t i) { t.open(i, true); });
    props.OnCancel =
        guarded([](FileTransfers& t, std::uint64_t i) { t.media_->CancelTransfer(i); });
    auto* row = new ui::TransferRow(std::move(props));
    // A refused row still belongs to this function and must be deleted here. No entry is stored,
    // so the next update tries again.
    if (!log->addWidget(row)) {
      delete row;
      return;
    }
    it = rows_.emplace(u.id, Row{row, {}}).first;
  }
  // Only a non-empty path is stored, so an update without one does not wipe the path the open
  // buttons rely on.
  if (!u.path.empty()) it->second.path = u.path;
  const webrtc::TransferText t = webrtc::DescribeTransfer(u);
  if (it->second.widget)
    it->second.widget->setState(q(t.title), q(t.detail), t.percent, t.canCancel, t.canOpen);
  // A finished row stays as it is; only its buttons still need the path.
  if (isFinal(u.state) && !it->second.widget) rows_.erase(it);
}

void FileTransfers::open(std::uint64_t id, bool folder) {
  auto it = rows_.find(id);
  // Until an update has brought a path there is nothing to open, and the click is ignored.
  if (it == rows_.end() || it->second.path.empty()) return;
  if (folder) {
    showInFolder(context_.runInBackground, it->second.path);
  } else {
    QDesktopServices::openUrl(QUrl::fromLocalFile(q(it->second.path.string())));
  }
}

namespace {
// The conversation's file action goes with the transfers.
class InstalledFileTransfers final : public FileTransfers {
 public:
  InstalledFileTransfers(VeltoApp& app, CallFlow& flow)
      : FileTransfers(contextOf(app), flow.Calls(),
                      webrtc::DownloadsFolder(QDir::homePath().toStdString())),
        app_(app) {}
  // Runs before the base destructor, so the shell cannot call SendFile on a partly destroyed
  // object.
  ~InstalledFileTransfers() override { app_.Shell.sendFile = nullptr; }

 private:
  // Static because it runs while the base class is being constructed, before app_ is set.
  static FileTransferContext contextOf(VeltoApp& app) {
    FileTransferContext c{
        &app.session().db(), app.Conversations.get(),
        [&app](const std::string& title, const std::string& body) { app.notify(title, body); },
        &app.Shell.callSessionEnded};
    c.runInBackground = [&app](std::function<void()> fn) { app.runInBackground(std::move(fn)); };
    return c;
  }

  VeltoApp& app_;
};
}  // namespace

// Builds the transfers and ties them to the call flow and the shell. The hooks hold the flow
// weakly, so they do not keep it alive. The caller must keep the returned object, because
// destroying it removes the shell's file action.
std::unique_ptr<FileTransfers> InstallFileTransfers(VeltoApp& app, CallFlow& flow) {
  std::unique_ptr<FileTransfers> transfers = std::make_unique<InstalledFileTransfers>(app, flow);
  flow.SetChannelMedia(transfers->SharedMedia());
  std::weak_ptr<CallFlow> weakFlow = flow.weak_from_this();
  transfers->OpenSession = [weakFlow](const std::string& peer,
                                      std::function<void(const std::string&)> done) {
    if (auto f = weakFlow.lock()) {
      f->OpenDataSession(peer, std::move(done));
    } else {
      // done must be called here too, or the queued files would wait forever without showing a
      // failure.
      done("no open DataChannel to " + peer);
    }
  };
  // A moving transfer keeps its file-only session from being ended as idle.
  transfers->Updates.subscribeForever([weakFlow](const webrtc::TransferUpdate& u) {
    if (auto f = weakFlow.lock()) f->NoteFileActivity(u.peer);
  });
  // A raw pointer is enough, since the destructor clears this hook before the object goes.
  FileTransfers* self = transfers.get();
  app.Shell.sendFile = [self](const std::string& peer, const std::string& path) {
    return self->SendFile(peer, path);
  };
  return transfers;
}

}  // namespace velto::app
