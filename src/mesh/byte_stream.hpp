#pragma once
// A reliable, ordered byte stream: a TCP socket, a Noise channel over one, or a yamux stream.
#include "mesh/asio_types.hpp"
#include "mesh/bytes.hpp"

namespace velto::p2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or 0 once the peer has closed its side. Throws P2PError on failure.
  virtual Task<std::size_t> ReadSome(std::span<std::uint8_t> buffer) = 0;
  virtual Task<> Write(ByteView data) = 0;
  // Ends the stream in both directions; any pending read or write fails.
  virtual void Abort() = 0;
};

// Fills `buffer` completely; throws P2PError when the stream ends first.
Task<> ReadExact(ByteStream& stream, std::span<std::uint8_t> buffer);

// Reads until the peer closes; throws P2PError when more than `limit` bytes arrive.
Task<Bytes> ReadToEnd(ByteStream& stream, std::size_t limit);

}  // namespace velto::p2p
