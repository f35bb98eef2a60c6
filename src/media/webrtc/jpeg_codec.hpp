#pragma once
// JPEG pictures of video frames, packed RGB with three bytes a pixel. Decoding takes peer data:
// a damaged or hostile picture fails with an error and never allocates past the size limits.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/webrtc/data_channel_framing.hpp"

namespace velto::webrtc {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, rows top to bottom
};

// Largest picture accepted from a peer.
inline constexpr int kMaxDecodedSide = 4096;
inline constexpr long kMaxDecodedPixels = 1920L * 1080L * 2;

// Empty result with error set on failure.
Bytes EncodeJpeg(const RgbImage& image, int quality, std::string& error);
std::optional<RgbImage> DecodeJpeg(ByteView jpeg, std::string& error);

// Half the width and height, each output pixel the mean of a 2 x 2 block.
RgbImage HalveImage(const RgbImage& image);

}  // namespace velto::webrtc
