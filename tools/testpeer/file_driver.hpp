#pragma once
// velto-testpeer's files mode: install_files (after install_calls) installs file transfers as
// the client's entry point does; then
//   send_file {peer, path}              the conversation's file action with that file
//   send_raw {peer, messages[], close}  base64 messages straight onto the peer's data channel,
//                                       as any peer could send them; close ends the channel
// state then holds "transfers" (every update seen, in order), "downloads" (name -> size of what
// ~/Downloads holds), "channels" (peer -> open) and "video_frames" (peer -> frames decoded).
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>

#include "core/observers.hpp"

namespace velto::app {
class VeltoApp;
class FileTransfers;
}  // namespace velto::app

namespace velto::testpeer {

class CallDriver;

class FileDriver {
 public:
  using Reply = std::function<void(QJsonObject)>;
  FileDriver(app::VeltoApp& app, const CallDriver& calls);
  ~FileDriver();
  bool handle(const QString& cmd, const QJsonObject& c, const Reply& reply);
  void describe(QJsonObject& state) const;

 private:
  app::VeltoApp& app_;
  const CallDriver& calls_;
  std::unique_ptr<app::FileTransfers> files_;
  app::Subscription updates_;
  QJsonArray transfers_;
};

}  // namespace velto::testpeer
