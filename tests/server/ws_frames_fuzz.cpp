// Feeds arbitrary client bytes to the server's frame reader, handed over in pieces whose sizes
// the input's first byte picks, as a socket would. Whatever comes in, the reader takes no more
// than it was given, never hands out text that is not UTF-8, and stops at its first error.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocol/ws_frame.hpp"
#include "server/wire/ws_frame_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velto::server::ClientFrameReader;
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  ClientFrameReader reader(4096);
  std::string buffer;
  for (std::size_t at = 1; at < size; at += step) {
    buffer.append(reinterpret_cast<const char*>(data) + at, std::min(step, size - at));
    for (;;) {
      std::size_t used = 0;
      auto e = reader.Next(buffer.data(), buffer.size(), used);
      if (used > buffer.size()) std::abort();
      if (e.kind == ClientFrameReader::Event::kText && !velto::protocol::ws::IsValidUtf8(e.payload))
        std::abort();
      if (e.kind == ClientFrameReader::Event::kError) return 0;
      buffer.erase(0, used);
      if (e.kind == ClientFrameReader::Event::kNeedMore) break;
    }
  }
  return 0;
}
