/*
 * Sends files or raw data channel messages for a test and reports what came of them. install_files
 * needs the flow made by install_calls, since the transfers are built on it. From then on a
 * subscription adds each update to transfers_, which describe puts into state beside the downloads
 * folder and the friends' channels. Before that, describe adds nothing and handle leaves the other
 * commands to the caller.
 */
#include "file_driver.hpp"

#include <QByteArray>
#include <QDir>
#include <filesystem>

#include "app/file_transfers.hpp"
#include "app/velto_app.hpp"
#include "app/windows/call_windows.hpp"
#include "call_driver.hpp"
#include "core/contacts_service.hpp"

namespace velto::testpeer {
namespace {

// There is no default case, so the compiler can warn when a new state is not handled here.
const char* stateName(webrtc::TransferState s) {
  switch (s) {
    case webrtc::TransferState::Queued:
      return "queued";
    case webrtc::TransferState::Running:
      return "running";
    case webrtc::TransferState::Finished:
      return "finished";
    case webrtc::TransferState::Failed:
      return "failed";
    case webrtc::TransferState::Cancelled:
      return "cancelled";
  }
  return "?";
}

}  // namespace

FileDriver::FileDriver(app::VeltoApp& app, const CallDriver& calls) : app_(app), calls_(calls) {}

// Defined here because the header only forward-declares FileTransfers, and unique_ptr needs the
// complete type to delete it.
FileDriver::~FileDriver() = default;

bool FileDriver::handle(const QString& cmd, const QJsonObject& c, const Reply& reply) {
  const std::string peer = c["peer"].toString().toStdString();
  if (cmd == "install_files") {
    auto flow = calls_.flow();
    if (!flow) {
      reply(QJsonObject{{"error", "install_calls first"}});
      return true;
    }
    // Installing once keeps a repeated command from replacing the transfers and their
    // subscription.
    if (!files_) {
      files_ = app::InstallFileTransfers(app_, *flow);
      updates_ = files_->Updates.subscribe([this](const webrtc::TransferUpdate& u) {
        // Updates are appended, not merged by id: one transfer reported as queued, running and
        // finished leaves three entries.
        transfers_.append(QJsonObject{
            {"id", static_cast<qint64>(u.id)},
            {"direction", u.direction == webrtc::TransferDirection::Incoming ? "in" : "out"},
            {"state", stateName(u.state)},
            {"peer", QString::fromStdString(u.peer)},
            {"name", QString::fromStdString(u.name)},
            {"path", QString::fromStdString(u.path.string())},
            {"done", static_cast<qint64>(u.doneBytes)},
            {"total", static_cast<qint64>(u.totalBytes)},
            {"error", QString::fromStdString(u.error)},
        });
      });
    }
    reply(QJsonObject{{"ok", true}});
    return true;
  }
  if (!files_) return false;
  if (cmd == "send_file") {
    // An empty string means success, so ok is derived from it.
    const std::string error = app_.Shell.sendFile
                                  ? app_.Shell.sendFile(peer, c["path"].toString().toStdString())
                                  : "no file sender";
    reply(QJsonObject{{"ok", error.empty()}, {"error", QString::fromStdString(error)}});
  } else if (cmd == "send_raw") {
    auto channel = files_->Media().ChannelFor(peer);
    if (!channel) {
      reply(QJsonObject{{"error", "no channel"}});
      return true;
    }
    std::string error;
    // The first failed Send ends the loop and its error is reported. With no messages the error
    // stays empty, so a command can just close the channel.
    for (const auto& m : c["messages"].toArray()) {
      const QByteArray bytes = QByteArray::fromBase64(m.toString().toLatin1());
      error = channel->Send(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (!error.empty()) break;
    }
    // The channel is closed even after a failed Send; a missing "close" reads as false.
    if (c["close"].toBool()) channel->Close();
    reply(QJsonObject{{"ok", error.empty()}, {"error", QString::fromStdString(error)}});
  } else {
    return false;
  }
  return true;
}

void FileDriver::describe(QJsonObject& state) const {
  if (!files_) return;
  state["transfers"] = transfers_;
  QJsonObject downloads;
  std::error_code ec;
  const auto dir = std::filesystem::path(QDir::homePath().toStdString()) / "Downloads";
  // With ec, a missing Downloads folder yields no entries instead of an exception. Anything that
  // is not a regular file is listed with size -1.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    downloads[QString::fromStdString(e.path().filename().string())] =
        static_cast<qint64>(e.is_regular_file() ? e.file_size() : -1);
  state["downloads"] = downloads;
  QJsonObject channels, frames;
  const auto friends = app_.session().contacts().friends();
  for (const auto& f : friends) {
    auto channel = files_->Media().ChannelFor(f.Username);
    // A friend without a channel is left out, which differs from false, a channel that is not
    // open. Frame counts are listed for each friend either way.
    if (channel) channels[QString::fromStdString(f.Username)] = channel->IsOpen();
    frames[QString::fromStdString(f.Username)] =
        static_cast<qint64>(files_->Media().FramesDecoded(f.Username));
  }
  state["channels"] = channels;
  state["video_frames"] = frames;
}

}  // namespace velto::testpeer
