/*
 * Searches for the first JPEG that fits one channel message with its framing, trying four
 * qualities at each of four sizes, so at most 16 encodings.
 */
#include "media/webrtc/video_frames.hpp"

namespace velto::webrtc {

Bytes EncodeVideoMessage(const RgbImage& picture, std::string& error) {
  constexpr int kQualities[] = {kVideoJpegQuality, 45, 30, 15};
  constexpr int kHalvings = 3;
  const RgbImage* current = &picture;
  RgbImage smaller;
  for (int halving = 0; halving <= kHalvings; ++halving) {
    for (const int quality : kQualities) {
      Bytes jpeg = EncodeJpeg(*current, quality, error);
      if (jpeg.empty()) return {};
      if (jpeg.size() + VideoFrameOverhead(jpeg.size()) <= kMaxDataChannelMessage)
        return EncodeVideoFrame(jpeg);
    }
    // From the second halving on, current already points at smaller; the new image is complete
    // before it replaces the old.
    smaller = HalveImage(*current);
    current = &smaller;
  }
  error = "video frame does not fit in one data channel message";
  return {};
}

}  // namespace velto::webrtc
