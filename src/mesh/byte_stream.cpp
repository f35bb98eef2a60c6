/*
 * Reads a stream either until a buffer is full or until the stream ends, taking a read of 0 bytes
 * as the end.
 */
#include "mesh/byte_stream.hpp"

namespace velto::p2p {

Task<> ReadExact(ByteStream& stream, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = co_await stream.ReadSome(buffer.subspan(got));
    if (n == 0) throw P2PError("stream ended early");
    got += n;
  }
}

Task<Bytes> ReadToEnd(ByteStream& stream, std::size_t limit) {
  Bytes out;
  std::uint8_t chunk[16 * 1024];
  while (true) {
    std::size_t n = co_await stream.ReadSome(chunk);
    if (n == 0) co_return out;
    // Checked before the bytes are added, so out never grows past limit; a stream of exactly limit
    // bytes is accepted.
    if (out.size() + n > limit)
      throw P2PError("stream exceeds " + std::to_string(limit) + " bytes");
    out.insert(out.end(), chunk, chunk + n);
  }
}

}  // namespace velto::p2p
