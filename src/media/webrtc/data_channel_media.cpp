/*
 * Connects each peer's data channel to file transfer and video. setupDataChannel stores the
 * channel and installs handlers that lead to HandleMessage and channelClosed; HandleMessage then
 * decodes a frame for the peer's callback or drives the peer's FileReceiver. Outgoing files go to
 * one FileSender with its own thread, while outgoing frames are encoded and sent on the caller's
 * thread. mu_ guards the per-peer tables and is released before channels, receivers or callbacks
 * are called; each receiver is used under its own lock.
 */
#include "media/webrtc/data_channel_media.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.hpp"

namespace velto::webrtc {
namespace {

// Video frames are dropped rather than queued behind this much unsent data.
constexpr std::size_t kVideoBacklogLimit = 4 * 1024 * 1024;

}  // namespace

// Members initialise in declaration order, so receiveLimits_ is filled before quota_ reads it, and
// sender_ comes last because its thread reports through this object.
DataChannelMedia::DataChannelMedia(std::filesystem::path downloads, SessionCheck hasSession,
                                   FileSenderOptions sendOptions, FileReceiveLimits receiveLimits)
    : downloads_(std::move(downloads)),
      receiveLimits_(std::move(receiveLimits)),
      quota_(std::make_shared<ReceiveQuota>(receiveLimits_)),
      hasSession_(std::move(hasSession)),
      sender_(std::make_unique<FileSender>(
          [this](const TransferUpdate& update) { emitTransfer(update); }, sendOptions)) {}

DataChannelMedia::~DataChannelMedia() {
  // Joins the sending thread, which may still report cancelled jobs through emitTransfer, so the
  // callbacks and their lock must exist at this point.
  sender_.reset();
  {
    // Running handlers hold this lock shared, so taking it exclusively waits for them; later ones
    // see alive as false and leave. For the same reason the object must not be destroyed from
    // inside one of its own channel handlers.
    std::unique_lock lock(lifetime_->mu);
    lifetime_->alive = false;
  }
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, std::shared_ptr<Receiving>> receiving;
  {
    // The tables are emptied under the lock but worked on outside it, since dropping a receiver
    // can run the transfer callback.
    std::lock_guard lock(mu_);
    channels.swap(channels_);
    receiving.swap(rxState_);
  }
  for (auto& [peer, channel] : channels) {
    channel->SetOnMessage({});
    channel->SetOnClose({});
  }
  for (auto& [peer, rx] : receiving) {
    std::lock_guard lock(rx->mu);
    rx->receiver.reset();  // an unfinished file is dropped and reported
  }
}

// A callback must not call its own setter: emitFile holds the lock shared during the call, and the
// exclusive lock here would wait for it forever.
void DataChannelMedia::SetOnFile(FileReceivedCallback callback) {
  std::unique_lock lock(callbackMu_);
  onFile_ = std::move(callback);
}

void DataChannelMedia::SetOnTransfer(TransferCallback callback) {
  std::unique_lock lock(callbackMu_);
  onTransfer_ = std::move(callback);
}

void DataChannelMedia::emitFile(const ReceivedFile& file) {
  std::shared_lock lock(callbackMu_);
  if (onFile_) onFile_(file);
}

void DataChannelMedia::emitTransfer(const TransferUpdate& update) {
  // Shared locking lets the sender's thread and several channel threads report at once, so the
  // callback has to cope with concurrent calls.
  std::shared_lock lock(callbackMu_);
  if (onTransfer_) onTransfer_(update);
}

void DataChannelMedia::setupDataChannel(const std::string& peer,
                                        std::shared_ptr<DataChannel> channel) {
  if (!channel) return;
  std::shared_ptr<DataChannel> previous;
  std::shared_ptr<Receiving> rx;
  {
    std::lock_guard lock(mu_);
    auto& slot = channels_[peer];
    // The callee's channel may be registered twice (it arrives open and reports opening too).
    if (slot == channel) return;
    previous = std::exchange(slot, channel);
    // A file of the earlier session cannot continue on this one.
    if (auto r = rxState_.find(peer); r != rxState_.end()) {
      // Only detached here; Abort comes after mu_ is released, because it reports through a
      // callback that may call back into methods such as ChannelFor.
      rx = r->second;
      rxState_.erase(r);
    }
  }
  // The old channel's handlers carry the same peer name, so a late message from it would otherwise
  // be fed into the new session's file.
  if (previous) {
    previous->SetOnMessage({});
    previous->SetOnClose({});
  }
  if (rx) {
    std::lock_guard lock(rx->mu);
    if (rx->receiver) rx->receiver->Abort("the call ended before the file was complete");
  }
  // The channel can outlive this object, so its handlers hold a weak reference and check it before
  // they touch this.
  std::weak_ptr<Lifetime> weak = lifetime_;
  // Used only to compare identity on close. Capturing the shared pointer in the channel's own
  // handler would make the channel keep itself alive.
  const DataChannel* raw = channel.get();
  channel->SetOnMessage([this, weak, peer](std::vector<std::uint8_t> message) {
    const auto life = weak.lock();
    if (!life) return;
    std::shared_lock lock(life->mu);
    if (life->alive) HandleMessage(peer, message);
  });
  channel->SetOnClose([this, weak, peer, raw] {
    const auto life = weak.lock();
    if (!life) return;
    std::shared_lock lock(life->mu);
    if (life->alive) channelClosed(peer, raw);
  });
}

void DataChannelMedia::channelClosed(const std::string& peer, const DataChannel* channel) {
  std::shared_ptr<Receiving> rx;
  {
    std::lock_guard lock(mu_);
    const auto it = channels_.find(peer);
    // A close counts only for the channel now registered. If channel A was replaced by B, a late
    // close of A finds B in the slot and returns, leaving B's file alone.
    if (it == channels_.end() || it->second.get() != channel) return;
    channels_.erase(it);
    if (auto r = rxState_.find(peer); r != rxState_.end()) {
      rx = r->second;
      rxState_.erase(r);
    }
  }
  if (rx) {
    std::lock_guard lock(rx->mu);
    if (rx->receiver) rx->receiver->Abort("the data channel closed before the file was complete");
  }
}

// The frame callback set by OnRemoteVideoFrameFor is kept, so it also serves the peer's next
// session, while the frame limiter and the decoded count start afresh.
void DataChannelMedia::EndSession(const std::string& peer) {
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<Receiving> rx;
  {
    std::lock_guard lock(mu_);
    if (auto it = channels_.find(peer); it != channels_.end()) {
      channel = it->second;
      channels_.erase(it);
    }
    if (auto it = rxState_.find(peer); it != rxState_.end()) {
      rx = it->second;
      rxState_.erase(it);
    }
    videoEnabled_.erase(peer);
    frameLimits_.erase(peer);
    framesDecoded_.erase(peer);
  }
  if (channel) {
    channel->SetOnMessage({});
    channel->SetOnClose({});
  }
  if (rx) {
    // Waits for a message that is being handled right now, so the file is not closed in the middle
    // of a write.
    std::lock_guard lock(rx->mu);
    if (rx->receiver) rx->receiver->Abort("the call ended before the file was complete");
  }
}

// The returned pointer keeps the channel alive even if the session ends meanwhile, but the channel
// may not be open yet.
std::shared_ptr<DataChannel> DataChannelMedia::ChannelFor(const std::string& peer) {
  std::lock_guard lock(mu_);
  const auto it = channels_.find(peer);
  return it == channels_.end() ? nullptr : it->second;
}

std::string DataChannelMedia::SendFile(const std::string& peer, const std::filesystem::path& file,
                                       std::uint64_t* id) {
  auto channel = ChannelFor(peer);
  if (!channel) return "no open DataChannel to " + peer;
  // Send only queues the job, so an unreadable file or a closed channel shows up later as a Failed
  // update, not in this return value. The Queued update is delivered inside Send, before the
  // caller has the id.
  const std::uint64_t sent = sender_->Send(std::move(channel), file, file.filename().string());
  if (id) *id = sent;
  return {};
}

void DataChannelMedia::CancelTransfer(std::uint64_t id) {
  sender_->Cancel(id);
}

std::string DataChannelMedia::AddVideoTrack(const std::string& peer) {
  // An unset session check counts as no session.
  if (!hasSession_ || !hasSession_(peer)) return "no peer connection for " + peer;
  {
    std::lock_guard lock(mu_);
    videoEnabled_[peer] = true;
  }
  Logf("[WebRTC] Video enabled for %s (DataChannel JPEG transport)", peer.c_str());
  return {};
}

// Unlike AddVideoTrack, this records the switch without asking whether a session exists.
void DataChannelMedia::EnableVideo(const std::string& peer, bool on) {
  {
    std::lock_guard lock(mu_);
    videoEnabled_[peer] = on;
  }
  Logf("[WebRTC] Video %s for %s", on ? "enabled" : "disabled", peer.c_str());
}

bool DataChannelMedia::VideoEnabled(const std::string& peer) {
  std::lock_guard lock(mu_);
  const auto it = videoEnabled_.find(peer);
  return it != videoEnabled_.end() && it->second;
}

std::string DataChannelMedia::WriteVideoFrame(const std::string& peer, const RgbImage& picture) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(mu_);
    const auto on = videoEnabled_.find(peer);
    const auto it = channels_.find(peer);
    if (on == videoEnabled_.end() || !on->second || it == channels_.end()) return {};
    // Asked after the switch and channel tests, so frames skipped for those reasons never reach
    // the limiter. The first frame for a peer creates its limiter.
    if (!frameLimits_[peer].Allow()) return {};
    channel = it->second;
  }
  // The caller's channel exists before the peer answers; until it opens there is no one to
  // show frames to, which is not an error.
  if (!channel->IsOpen()) return {};
  // Exactly 4,194,304 waiting bytes still let a frame through; one more drops it. This drop is
  // returned as an error, unlike the quiet skips above.
  if (channel->BufferedAmount() > kVideoBacklogLimit)
    return "video frame dropped: " + std::to_string(channel->BufferedAmount()) +
           " bytes still waiting on the data channel";
  std::string error;
  const Bytes message = EncodeVideoMessage(picture, error);
  // An empty message means encoding failed, and error then holds the reason.
  if (message.empty()) return error;
  return channel->Send(message);
}

std::size_t DataChannelMedia::FramesDecoded(const std::string& peer) {
  std::lock_guard lock(mu_);
  const auto it = framesDecoded_.find(peer);
  return it == framesDecoded_.end() ? 0 : it->second;
}

void DataChannelMedia::OnRemoteVideoFrameFor(const std::string& peer, FrameCallback callback) {
  std::lock_guard lock(mu_);
  if (callback)
    remoteVideoCBs_[peer] = std::move(callback);
  else
    remoteVideoCBs_.erase(peer);
}

// Only a file header passes make as true; a chunk or end mark with no entry gets null and is
// ignored. A caller may still hold the entry after EndSession erased it, which is why it is
// shared.
std::shared_ptr<DataChannelMedia::Receiving> DataChannelMedia::receivingFor(const std::string& peer,
                                                                            bool make) {
  std::lock_guard lock(mu_);
  const auto it = rxState_.find(peer);
  if (it != rxState_.end()) return it->second;
  if (!make) return nullptr;
  auto rx = std::make_shared<Receiving>();
  rxState_.emplace(peer, rx);
  return rx;
}

void DataChannelMedia::HandleMessage(const std::string& peer, ByteView message) {
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, VideoFrameMessage>) {
          std::string error;
          // Decoding runs before mu_ is taken, so a slow picture does not hold up other peers.
          const auto picture = DecodeJpeg(m.jpeg, error);
          if (!picture) {
            Logf("[WebRTC] bad video frame from %s: %s", peer.c_str(), error.c_str());
            return;
          }
          FrameCallback callback;
          {
            std::lock_guard lock(mu_);
            // Counted whether or not a callback is set.
            ++framesDecoded_[peer];
            const auto it = remoteVideoCBs_.find(peer);
            if (it != remoteVideoCBs_.end()) callback = it->second;
          }
          // Called on a copy without the lock, so it may replace or remove itself through
          // OnRemoteVideoFrameFor. A callback removed by another thread can therefore still run
          // for a frame already under way.
          if (callback) callback(*picture);
        } else if constexpr (std::is_same_v<T, BadFileHeader>) {
          Logf("[WebRTC] bad file header from %s: %s", peer.c_str(), m.error.c_str());
        } else if constexpr (std::is_same_v<T, FileHeaderMessage>) {
          const auto rx = receivingFor(peer, true);
          std::lock_guard lock(rx->mu);
          // Built on the first header and reused for later files until the session's entry is
          // dropped.
          if (!rx->receiver)
            rx->receiver = std::make_unique<FileReceiver>(
                peer, downloads_, [this](const ReceivedFile& f) { emitFile(f); },
                [this](const TransferUpdate& u) { emitTransfer(u); }, receiveLimits_, quota_);
          rx->receiver->Header(m);
        } else if constexpr (std::is_same_v<T, FileChunkMessage>) {
          if (const auto rx = receivingFor(peer, false)) {
            std::lock_guard lock(rx->mu);
            if (rx->receiver) rx->receiver->Chunk(m.data);
          }
        } else if constexpr (std::is_same_v<T, FileEndMessage>) {
          if (const auto rx = receivingFor(peer, false)) {
            std::lock_guard lock(rx->mu);
            if (rx->receiver) rx->receiver->End();
          }
        }
      },
      ClassifyMessage(message));
}

}  // namespace velto::webrtc
