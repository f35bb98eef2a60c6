/*
 * Writes and reads the data channel's messages, each of which stands alone and is told apart by
 * its first bytes. The encoders put a tag, and for frames and file headers a JSON object ended by
 * a line feed, in front of the payload. ClassifyMessage does the reverse: it returns views into
 * the received bytes for frames and chunks, so these last only as long as the message, and passes
 * file headers to ParseFileHeaderJson, which copies the fields out.
 */
#include "media/webrtc/data_channel_framing.hpp"

#include <algorithm>
#include <charconv>

#include "protocol/json_reader.hpp"
#include "protocol/json_string_writer.hpp"

namespace velto::webrtc {
namespace {

// JSON strings cannot contain a raw line feed, so the first one after the tag ends the header.
constexpr std::uint8_t kLineFeed = 0x0A;
// None of the text tags starts with this byte, so one byte is enough to mark a chunk.
constexpr std::uint8_t kChunkMark = 0x44;

bool startsWith(ByteView message, std::string_view tag) {
  return message.size() >= tag.size() &&
         std::equal(tag.begin(), tag.end(), message.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

std::string sizeObject(std::int64_t size) {
  return "{\"size\":" + std::to_string(size) + "}";
}

// A null leaves out as it was. Negative whole numbers are stored as they are.
bool readSize(protocol::JsonReader& reader, std::int64_t& out) {
  const int c = reader.Peek();
  if (c == 'n') return reader.ReadNull();
  if (c != '-' && (c < '0' || c > '9')) {
    reader.FailWith(std::string("header size is a ") + protocol::JsonKindName(c) +
                    ", not a number");
    return false;
  }
  std::string_view text;
  if (!reader.ReadNumber(text)) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: 1.5 stops at the point and 1e3 at the e, so both are refused,
  // as is 9223372036854775808, one above the 64-bit maximum.
  if (ec != std::errc() || end != text.data() + text.size())
    return reader.FailWith("header size " + std::string(text) + " is not a whole 64-bit number");
  out = value;
  return true;
}

}  // namespace

Bytes EncodeVideoFrame(ByteView jpeg) {
  Bytes out;
  const std::string head = "VID" + sizeObject(static_cast<std::int64_t>(jpeg.size()));
  out.reserve(head.size() + 1 + jpeg.size());
  append(out, head);
  out.push_back(kLineFeed);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

// Must match EncodeVideoFrame. The result grows with the digits of the size: 17 bytes for a JPEG
// of 1000, 18 for one of 50000. The largest JPEG that fits a 65536-byte message is therefore 65518
// bytes.
std::size_t VideoFrameOverhead(std::size_t jpegSize) {
  return 3 + sizeObject(static_cast<std::int64_t>(jpegSize)).size() + 1;
}

// A file a.txt of 5 bytes becomes HDR{"name":"a.txt","size":5} and a line feed.
Bytes EncodeFileHeader(std::string_view name, std::int64_t size) {
  std::string text = "HDR{\"name\":";
  protocol::AppendJsonString(text, name);
  text += ",\"size\":" + std::to_string(size) + "}";
  Bytes out(text.begin(), text.end());
  out.push_back(kLineFeed);
  return out;
}

Bytes EncodeFileChunk(ByteView data) {
  Bytes out;
  out.reserve(1 + data.size());
  out.push_back(kChunkMark);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes EncodeFileEnd() {
  return {'E', 'N', 'D'};
}

// Fields collect in a local header and move to out only at the end, so a failed parse leaves out
// untouched.
bool ParseFileHeaderJson(std::string_view json, FileHeaderMessage& out, std::string& error) {
  protocol::JsonReader reader(json);
  FileHeaderMessage header;
  auto fail = [&] {
    error = reader.Error().empty() ? "invalid file header" : reader.Error();
    return false;
  };
  if (!reader.Consume('{')) {
    // Taken before SkipValue moves past the value, as the message below names its kind.
    const int c = reader.Peek();
    if (c < 0) reader.Fail("unexpected end of input");
    // Name the kind only for a well-formed value; otherwise the syntax error says more.
    if (reader.SkipValue(0))
      reader.FailWith(std::string("file header is a ") + protocol::JsonKindName(c) +
                      ", not an object");
    return fail();
  }
  if (!reader.Consume('}')) {
    for (;;) {
      // Also reached after a comma, so a trailing one as in {"size":1,} is an error.
      if (reader.Peek() != '"') {
        reader.Fail("expected a key");
        return fail();
      }
      std::string_view key;
      std::string scratch;
      if (!reader.ReadKey(key, scratch)) return fail();
      if (!reader.Consume(':')) {
        reader.Fail("expected ':' after a key");
        return fail();
      }
      if (key == "name") {
        const int c = reader.Peek();
        // A null name counts as a missing one, not as a wrong type.
        if (c == 'n') {
          if (!reader.ReadNull()) return fail();
        } else if (c == '"') {
          if (!reader.ReadString(header.name)) return fail();
        } else {
          reader.FailWith(std::string("header name is a ") + protocol::JsonKindName(c) +
                          ", not a string");
          return fail();
        }
      } else if (key == "size") {
        if (!readSize(reader, header.size)) return fail();
      } else if (!reader.SkipValue(1)) {
        return fail();
      }
      if (reader.Consume(',')) continue;
      if (reader.Consume('}')) break;
      reader.Fail("expected ',' or '}'");
      return fail();
    }
  }
  if (!reader.AtEnd()) {
    reader.Fail("unexpected data after the header object");
    return fail();
  }
  out = std::move(header);
  return true;
}

DataChannelMessage ClassifyMessage(ByteView message) {
  if (message.empty()) return IgnoredMessage{};
  if (startsWith(message, "VID")) {
    const auto lf = std::find(message.begin() + 3, message.end(), kLineFeed);
    if (lf == message.end()) return IgnoredMessage{};
    // The JPEG is whatever follows the line feed, possibly nothing; the size written in the header
    // is not compared with it.
    return VideoFrameMessage{message.subspan(static_cast<std::size_t>(lf - message.begin()) + 1)};
  }
  if (startsWith(message, "HDR")) {
    const auto lf = std::find(message.begin() + 3, message.end(), kLineFeed);
    if (lf == message.end()) return IgnoredMessage{};
    // The JSON lies between the tag and the line feed: for HDR{} the line feed is at index 5,
    // which leaves 2 bytes.
    const std::string_view json(reinterpret_cast<const char*>(message.data()) + 3,
                                static_cast<std::size_t>(lf - message.begin()) - 3);
    FileHeaderMessage header;
    std::string error;
    // A broken header is reported with its error rather than ignored, so the receiver can tell it
    // from an unknown message.
    if (!ParseFileHeaderJson(json, header, error)) return BadFileHeader{std::move(error)};
    return header;
  }
  if (message[0] == kChunkMark) return FileChunkMessage{message.subspan(1)};
  // Bytes after the tag do not matter; a longer message that starts with END still ends the file.
  if (startsWith(message, "END")) return FileEndMessage{};
  return IgnoredMessage{};
}

}  // namespace velto::webrtc
