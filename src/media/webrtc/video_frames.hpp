#pragma once
// Local video frames on their way to the data channel: at most one frame per interval, each a
// JPEG at quality 60 that fits one channel message (made smaller when it would not).
#include <chrono>
#include <optional>
#include <string>

#include "media/webrtc/data_channel_framing.hpp"
#include "media/webrtc/jpeg_codec.hpp"

namespace velto::webrtc {

inline constexpr int kVideoJpegQuality = 60;
inline constexpr std::chrono::milliseconds kVideoFrameInterval{100};

// The whole "VID" message for the picture, at most kMaxDataChannelMessage bytes: quality 60
// first, then lower qualities, then at half the size. Empty with error set when even the
// smallest form does not fit or encoding fails.
Bytes EncodeVideoMessage(const RgbImage& picture, std::string& error);

// Lets a frame through when at least the interval has passed since the last one let through;
// the first always passes.
class FrameRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameRateLimiter(Clock::duration interval = kVideoFrameInterval) : interval_(interval) {}
  bool Allow(Clock::time_point now = Clock::now()) {
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

}  // namespace velto::webrtc
