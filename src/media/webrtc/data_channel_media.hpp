#pragma once
// Files and video frames over each peer's "velto-data" channel: registers the channels, reads
// every message in the framing's order of tests, keeps each peer's file being received, the
// receivers of decoded frames and the per-peer video switch, and streams files out.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "media/webrtc/data_channel.hpp"
#include "media/webrtc/file_receiver.hpp"
#include "media/webrtc/file_sender.hpp"
#include "media/webrtc/jpeg_codec.hpp"
#include "media/webrtc/video_frames.hpp"

namespace velto::webrtc {

class DataChannelMedia {
 public:
  using FrameCallback = std::function<void(const RgbImage& picture)>;
  // Whether the peer has a call session (a peer connection) at all.
  using SessionCheck = std::function<bool(const std::string& peer)>;

  DataChannelMedia(std::filesystem::path downloads, SessionCheck hasSession,
                   FileSenderOptions sendOptions = {}, FileReceiveLimits receiveLimits = {});
  ~DataChannelMedia();
  DataChannelMedia(const DataChannelMedia&) = delete;
  DataChannelMedia& operator=(const DataChannelMedia&) = delete;

  // They run on the stack's or the sender's threads. Setting one waits for a running call of
  // the one it replaces, so an owner can clear them before it goes.
  void SetOnFile(FileReceivedCallback callback);
  void SetOnTransfer(TransferCallback callback);

  // Records the channel as the peer's (replacing an earlier one) and installs the message and
  // close handlers.
  void setupDataChannel(const std::string& peer, std::shared_ptr<DataChannel> channel);
  // The session with the peer ended: its channel, unfinished file and video switch go.
  void EndSession(const std::string& peer);
  std::shared_ptr<DataChannel> ChannelFor(const std::string& peer);

  // Queues the file for the peer under its own name. Empty on success, otherwise the error
  // ("no open DataChannel to bob"); id receives the transfer's id.
  std::string SendFile(const std::string& peer, const std::filesystem::path& file,
                       std::uint64_t* id = nullptr);
  void CancelTransfer(std::uint64_t id);

  // Switches video sending on for a peer with a session; "no peer connection for %s" otherwise.
  std::string AddVideoTrack(const std::string& peer);
  void EnableVideo(const std::string& peer, bool on);
  bool VideoEnabled(const std::string& peer);
  // Sends the frame when the peer's video is on, it has an open channel, and the last frame sent to
  // it is at least 100 ms old; otherwise sends nothing and succeeds. Empty on success.
  std::string WriteVideoFrame(const std::string& peer, const RgbImage& picture);
  // Sets (or, with an empty callback, removes) the receiver of the peer's decoded frames.
  void OnRemoteVideoFrameFor(const std::string& peer, FrameCallback callback);

  // Video frames from the peer that decoded, this session.
  std::size_t FramesDecoded(const std::string& peer);

  // One message from the peer's channel (the installed handler calls this).
  void HandleMessage(const std::string& peer, ByteView message);

 private:
  // The file being received from one peer; its own lock keeps EndSession from pulling it away
  // in the middle of a message.
  struct Receiving {
    std::mutex mu;
    std::unique_ptr<FileReceiver> receiver;
  };
  std::shared_ptr<Receiving> receivingFor(const std::string& peer, bool make);
  void channelClosed(const std::string& peer, const DataChannel* channel);

  // Channel handlers hold this: the destructor waits for a running one and stops later ones.
  struct Lifetime {
    std::shared_mutex mu;
    bool alive = true;
  };

  const std::filesystem::path downloads_;
  const FileReceiveLimits receiveLimits_;
  // Shared by every peer's receiver: each friend's bytes over the quota period.
  const std::shared_ptr<ReceiveQuota> quota_;
  const std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
  const SessionCheck hasSession_;
  void emitFile(const ReceivedFile& file);
  void emitTransfer(const TransferUpdate& update);

  std::shared_mutex callbackMu_;
  FileReceivedCallback onFile_;
  TransferCallback onTransfer_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DataChannel>> channels_;
  std::map<std::string, std::shared_ptr<Receiving>> rxState_;
  std::map<std::string, FrameCallback> remoteVideoCBs_;
  std::map<std::string, bool> videoEnabled_;
  std::map<std::string, FrameRateLimiter> frameLimits_;
  std::map<std::string, std::size_t> framesDecoded_;

  // Last: its thread stops first, before the tables it reports about go.
  std::unique_ptr<FileSender> sender_;
};

}  // namespace velto::webrtc
