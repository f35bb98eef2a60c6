#include "media/webrtc/jpeg_codec.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace velto::webrtc {
namespace {

// Progressive pictures with more scans than this are refused: each scan costs a full pass.
constexpr int kMaxScans = 64;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  info->err->format_message(info, err->message);
  std::longjmp(err->jump, 1);
}

void onMessage(j_common_ptr) {}  // warnings about damaged data stay quiet

struct ScanLimit {
  jpeg_progress_mgr base;
  ErrorManager* err;
};

void onProgress(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > kMaxScans) {
    auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
    std::snprintf(limit->err->message, sizeof limit->err->message, "more than %d scans", kMaxScans);
    std::longjmp(limit->err->jump, 1);
  }
}

// libjpeg reports errors by longjmp: these run with only trivially destructible locals, and
// every buffer they fill is made by the caller beforehand or grown through a plain callback.
bool encodeRaw(const RgbImage& image, int quality, unsigned char** out, unsigned long* outSize,
               ErrorManager& err) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.output_message = onMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, outSize);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const auto stride = static_cast<std::size_t>(image.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

bool readHeader(j_decompress_ptr info, ErrorManager& err, ScanLimit& limit, ByteView jpeg) {
  info->err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.output_message = onMessage;
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(info);
  limit.base.progress_monitor = onProgress;
  limit.err = &err;
  info->progress = &limit.base;
  jpeg_mem_src(info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(info, TRUE);
  info->out_color_space = JCS_RGB;
  jpeg_calc_output_dimensions(info);
  return true;
}

bool readPixels(j_decompress_ptr info, ErrorManager& err, std::uint8_t* pixels) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(info);
  const std::size_t stride = static_cast<std::size_t>(info->output_width) * 3;
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = pixels + info->output_scanline * stride;
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

}  // namespace

Bytes EncodeJpeg(const RgbImage& image, int quality, std::string& error) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    error = "picture has no pixels or the wrong number of them";
    return {};
  }
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool ok = encodeRaw(image, quality, &out, &outSize, err);
  Bytes result;
  if (ok)
    result.assign(out, out + outSize);
  else
    error = err.message;
  std::free(out);
  return result;
}

std::optional<RgbImage> DecodeJpeg(ByteView jpeg, std::string& error) {
  if (jpeg.empty()) {
    error = "empty picture";
    return std::nullopt;
  }
  jpeg_decompress_struct info{};
  ErrorManager err{};
  ScanLimit limit{};
  RgbImage image;
  bool ok = readHeader(&info, err, limit, jpeg);
  if (ok) {
    const long w = info.output_width;
    const long h = info.output_height;
    if (w <= 0 || h <= 0 || w > kMaxDecodedSide || h > kMaxDecodedSide ||
        w * h > kMaxDecodedPixels || info.output_components != 3) {
      std::snprintf(err.message, sizeof err.message, "picture of %ld x %ld is not accepted", w, h);
      ok = false;
    } else {
      image.width = static_cast<int>(w);
      image.height = static_cast<int>(h);
      image.pixels.resize(static_cast<std::size_t>(w * h * 3));
      ok = readPixels(&info, err, image.pixels.data());
    }
  }
  jpeg_destroy_decompress(&info);
  if (!ok) {
    error = err.message[0] ? err.message : "picture does not decode";
    return std::nullopt;
  }
  return image;
}

RgbImage HalveImage(const RgbImage& image) {
  RgbImage out;
  out.width = std::max(1, image.width / 2);
  out.height = std::max(1, image.height / 2);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  const auto at = [&](int x, int y, int c) -> unsigned {
    x = std::min(x, image.width - 1);
    y = std::min(y, image.height - 1);
    return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + c];
  };
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c)
        out.pixels[(static_cast<std::size_t>(y) * out.width + x) * 3 + c] =
            static_cast<std::uint8_t>((at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) +
                                       at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c) + 2) /
                                      4);
  return out;
}

}  // namespace velto::webrtc
