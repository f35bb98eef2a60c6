#include "media/webrtc/remote_track.hpp"

namespace velto::webrtc {

void RemoteTrack::SetHandlers(PayloadHandler onPayload, EndHandler onEnd) {
  std::string reason;
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      onPayload_ = std::move(onPayload);
      onEnd_ = std::move(onEnd);
      return;
    }
    reason = endReason_;
  }
  if (onEnd) onEnd(reason);
}

void RemoteTrack::Deliver(std::span<const std::uint8_t> payload) {
  // Held while delivering so End never runs the end handler in the middle of a payload.
  std::lock_guard lock(mu_);
  if (!ended_ && onPayload_) onPayload_(payload);
}

void RemoteTrack::End(const std::string& reason) {
  EndHandler onEnd;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    endReason_ = reason;
    onEnd = std::move(onEnd_);
    onPayload_ = nullptr;
  }
  if (onEnd) onEnd(reason);
}

bool RemoteTrack::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace velto::webrtc
