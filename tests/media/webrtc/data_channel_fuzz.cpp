// Any message from the peer must classify without fault; a header must survive being written
// again and read back; a video frame's picture must decode or fail with an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "media/webrtc/data_channel_framing.hpp"
#include "media/webrtc/jpeg_codec.hpp"
#include "media/webrtc/received_file_names.hpp"

using namespace velto::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DataChannelMessage m = ClassifyMessage(ByteView(data, size));
  if (const auto* h = std::get_if<FileHeaderMessage>(&m)) {
    const Bytes again = EncodeFileHeader(h->name, h->size);
    const DataChannelMessage back = ClassifyMessage(again);
    const auto* h2 = std::get_if<FileHeaderMessage>(&back);
    if (!h2 || h2->name != h->name || h2->size != h->size) {
      std::fprintf(stderr, "header changed on a round trip\n");
      std::abort();
    }
    const std::string safe = SafeFileName(h->name);
    if (safe.empty() || safe.find('/') != std::string::npos || safe[0] == '.' ||
        safe.size() > kMaxNameBytes) {
      std::fprintf(stderr, "unsafe name \"%s\"\n", safe.c_str());
      std::abort();
    }
    for (const char c : safe)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
  } else if (const auto* v = std::get_if<VideoFrameMessage>(&m)) {
    std::string error;
    const auto picture = DecodeJpeg(v->jpeg, error);
    if (!picture && error.empty()) {
      std::fprintf(stderr, "picture failed without an error\n");
      std::abort();
    }
    if (picture &&
        picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height * 3)
      std::abort();
  } else if (const auto* bad = std::get_if<BadFileHeader>(&m)) {
    if (bad->error.empty()) std::abort();
  }
  return 0;
}
