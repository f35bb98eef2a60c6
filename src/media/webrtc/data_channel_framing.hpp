#pragma once
// The messages of the "velto-data" channel, byte for byte: video frames ("VID"), file headers
// ("HDR"), file chunks (0x44) and file ends ("END"). Reading never trusts the peer: every
// message classifies as one kind or as ignored.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::webrtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The largest message the channel carries; larger sends fail.
inline constexpr std::size_t kMaxDataChannelMessage = 65536;
// File data per chunk message (plus the one-byte mark).
inline constexpr std::size_t kFileChunkSize = 16384;

Bytes EncodeVideoFrame(ByteView jpeg);
Bytes EncodeFileHeader(std::string_view name, std::int64_t size);
// data holds 1 to kFileChunkSize bytes.
Bytes EncodeFileChunk(ByteView data);
Bytes EncodeFileEnd();

// Bytes a "VID" message adds around a JPEG of jpegSize bytes.
std::size_t VideoFrameOverhead(std::size_t jpegSize);

struct IgnoredMessage {};
struct VideoFrameMessage {
  ByteView jpeg;  // everything after the first line feed, not yet decoded
};
struct FileHeaderMessage {
  std::string name;  // as sent: untrusted, may hold folders or anything else
  std::int64_t size = 0;
};
struct BadFileHeader {
  std::string error;
};
struct FileChunkMessage {
  ByteView data;
};
struct FileEndMessage {};

using DataChannelMessage = std::variant<IgnoredMessage, VideoFrameMessage, FileHeaderMessage,
                                        BadFileHeader, FileChunkMessage, FileEndMessage>;

// Tells a received message's kind, testing in this order: empty, "VID", "HDR", 0x44, "END".
// Views in the result point into message.
DataChannelMessage ClassifyMessage(ByteView message);

// The header's JSON object {"name":...,"size":N}; unknown keys are skipped, missing ones stay
// empty or zero.
bool ParseFileHeaderJson(std::string_view json, FileHeaderMessage& out, std::string& error);

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velto::webrtc
