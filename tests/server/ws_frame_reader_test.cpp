// The server's reading of client frames and the framing beneath it: a client's bytes in,
// messages and control frames out, and every frame no client may send refused with the code
// the protocol names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ws_frame.hpp"
#include "server/wire/ws_frame_reader.hpp"

namespace velto::server {
namespace {

namespace ws = protocol::ws;
using Event = ClientFrameReader::Event;

// A fixed key gives the same frame bytes on every run.
const ws::MaskKey kMask{0x37, 0xfa, 0x21, 0x3d};

// Builds a frame as a client would send it; `fin` and `masked` can be turned off to make fragments
// and frames a server must refuse.
std::string frame(ws::Opcode op, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  ws::AppendFrame(f, op, payload, masked ? std::optional(kMask) : std::nullopt);
  // The top bit of the first byte marks the last frame of a message. Clearing it turns a text
  // frame's 0x81 into 0x01, a first fragment.
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
  return f;
}

struct Seen {
  Event::Kind kind;
  std::string payload;
  std::uint16_t code;
};

// Feeds `bytes` `step` at a time, as a socket might hand them over, keeping what the reader
// left for more; collects every event up to the first error.
std::vector<Seen> readAll(const std::string& bytes, std::size_t step, std::size_t max = 1 << 20) {
  ClientFrameReader reader(max);
  std::vector<Seen> seen;
  std::string buffer;
  for (std::size_t at = 0; at < bytes.size();) {
    // append clamps the last piece to the bytes left, so `at` may run past the end.
    buffer.append(bytes, at, step);
    at += step;
    // One piece may complete several frames, so the reader is asked again until it needs more.
    for (;;) {
      std::size_t used = 0;
      Event e = reader.Next(buffer.data(), buffer.size(), used);
      // The payload is copied before the erase below, since it may point into the buffer.
      if (e.kind != Event::kNeedMore) seen.push_back({e.kind, std::string(e.payload), e.code});
      // Done for kNeedMore too, as the reader may have taken in bytes, such as a fragment, without
      // having an event to report.
      buffer.erase(0, used);
      if (e.kind == Event::kNeedMore) break;
      if (e.kind == Event::kError) return seen;
    }
  }
  return seen;
}

// The length field grows after 125 and after 65535, so the sizes sit on both sides of each step.
// Unmasked headers take 2, 4 or 10 bytes, and a mask adds 4.
TEST(WsFrame, HeadersRoundTripAtEveryLengthBoundary) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 300000u}) {
    for (bool masked : {false, true}) {
      std::string payload(n, 'a');
      std::string f = frame(ws::Opcode::kBinary, payload, true, masked);
      ws::FrameHeader h;
      ASSERT_EQ(ws::ParseHeader(f, h), ws::HeaderStatus::kComplete) << n;
      EXPECT_EQ(h.payloadSize, n);
      EXPECT_EQ(h.masked, masked);
      EXPECT_EQ(h.headerSize + n, f.size());
      // Every shorter piece of the header must ask for more. With 126 masked bytes the header is 2
      // + 2 + 4 = 8 bytes, so the cuts run from 0 to 7.
      for (std::size_t cut = 0; cut < h.headerSize; ++cut)
        EXPECT_EQ(ws::ParseHeader(std::string_view(f).substr(0, cut), h),
                  ws::HeaderStatus::kIncomplete)
            << n << " cut at " << cut;
    }
  }
}

// The last case puts its cut-off sequence after 16 ASCII bytes, so a check that passes over ASCII
// in blocks must still examine the tail.
TEST(WsFrame, Utf8IsCheckedAsTheProtocolDefinesIt) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text that is longer than one block", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3\x28", false},                  // a broken two-byte sequence
      {"\xc0\xaf", false},                  // an overlong form
      {"\xed\xa0\x80", false},              // a surrogate
      {"\xf4\x90\x80\x80", false},          // past U+10FFFF
      {"0123456789abcdef\xe2\x82", false},  // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(ws::IsValidUtf8(c.text), c.valid) << c.text;
}

// Eight frames give six events, since three of them join into "first message". The ping sent
// between those fragments is reported before the message it interrupts.
TEST(ClientFrameReader, MessagesArriveWholeHoweverTheBytesAreSplit) {
  // Over 65535 bytes, so the frame needs the longest form of the length field.
  std::string big(70000, 'b');
  std::string bytes =
      frame(ws::Opcode::kText, "{\"type\":\"msg\"}") + frame(ws::Opcode::kText, "fir", false) +
      frame(ws::Opcode::kPing, "p") + frame(ws::Opcode::kContinuation, "st ", false) +
      frame(ws::Opcode::kContinuation, "message") + frame(ws::Opcode::kBinary, big) +
      frame(ws::Opcode::kPong, "") + frame(ws::Opcode::kClose, std::string("\x03\xe8", 2) + "bye");
  // A step of 1 splits every header and payload at each possible place; the first step hands
  // everything over at once.
  for (std::size_t step : {bytes.size(), std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    auto seen = readAll(bytes, step);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].kind, Event::kText);
    EXPECT_EQ(seen[0].payload, "{\"type\":\"msg\"}");
    EXPECT_EQ(seen[1].kind, Event::kPing);
    EXPECT_EQ(seen[1].payload, "p");
    EXPECT_EQ(seen[2].kind, Event::kText);
    EXPECT_EQ(seen[2].payload, "first message");
    EXPECT_EQ(seen[3].kind, Event::kBinary);
    EXPECT_EQ(seen[3].payload, big);
    EXPECT_EQ(seen[4].kind, Event::kPong);
    EXPECT_EQ(seen[5].kind, Event::kClose);
    // The first two payload bytes are the code, high byte first: 0x03e8 is 1000. The rest is the
    // reason.
    EXPECT_EQ(seen[5].code, 1000);
    EXPECT_EQ(seen[5].payload, "bye");
  }
}

TEST(ClientFrameReader, WhatNoClientMaySendIsRefusedWithItsCode) {
  std::string reserved = frame(ws::Opcode::kText, "x");
  // 0x40 is the first of the three reserved bits, which may be set only when an extension has been
  // agreed.
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  std::string unknown = frame(ws::Opcode::kText, "x");
  // The low four bits hold the opcode, and 3 is one the protocol leaves undefined.
  unknown[0] = static_cast<char>((unknown[0] & 0xf0) | 0x3);
  // Several cases sit just past a limit: a control frame carries at most 125 bytes, so the ping
  // has 126, and 1001 bytes meet a maximum of 1000. Fragments count together: 600 + 600 = 1200 is
  // refused though each would fit. Likewise "\xe2\x82" could begin a valid character, but the "x"
  // in the next fragment cannot finish it. The close code 0x03ed is 1005, which may not appear in
  // a frame.
  struct Case {
    const char* what;
    std::string bytes;
    std::uint16_t code;
  } cases[] = {
      {"unmasked", frame(ws::Opcode::kText, "x", true, false), ws::kCloseProtocolError},
      {"reserved bit", reserved, ws::kCloseProtocolError},
      {"unknown opcode", unknown, ws::kCloseProtocolError},
      {"fragmented ping", frame(ws::Opcode::kPing, "x", false), ws::kCloseProtocolError},
      {"long ping", frame(ws::Opcode::kPing, std::string(126, 'x')), ws::kCloseProtocolError},
      {"stray continuation", frame(ws::Opcode::kContinuation, "x"), ws::kCloseProtocolError},
      {"message in a message", frame(ws::Opcode::kText, "a", false) + frame(ws::Opcode::kText, "b"),
       ws::kCloseProtocolError},
      {"one-byte close", frame(ws::Opcode::kClose, "\x03"), ws::kCloseProtocolError},
      {"close code 1005", frame(ws::Opcode::kClose, std::string("\x03\xed", 2)),
       ws::kCloseProtocolError},
      {"text not UTF-8", frame(ws::Opcode::kText, "\xc3\x28"), ws::kCloseInvalidText},
      {"fragments not UTF-8",
       frame(ws::Opcode::kText, "\xe2\x82", false) + frame(ws::Opcode::kContinuation, "x"),
       ws::kCloseInvalidText},
      {"over the limit", frame(ws::Opcode::kText, std::string(1001, 'x')), ws::kCloseTooBig},
      {"fragments over the limit",
       frame(ws::Opcode::kText, std::string(600, 'x'), false) +
           frame(ws::Opcode::kContinuation, std::string(600, 'x')),
       ws::kCloseTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seen = readAll(c.bytes, c.bytes.size(), 1000);
    ASSERT_FALSE(seen.empty());
    // readAll stops at the first error, so a refusal is the last event, whatever came before it.
    EXPECT_EQ(seen.back().kind, Event::kError);
    EXPECT_EQ(seen.back().code, c.code);
  }
}

TEST(ClientFrameReader, AnOversizedFrameIsRefusedFromItsHeaderAlone) {
  // Only the header has come: waiting for the payload would let a client hold the memory.
  std::string f = frame(ws::Opcode::kText, std::string(5000, 'x'));
  ClientFrameReader reader(1000);
  std::size_t used = 0;
  // Eight bytes are the whole header of a masked 5000-byte frame: 2, then 2 of length and 4 of
  // mask. No payload byte is handed over.
  Event e = reader.Next(f.data(), 8, used);
  EXPECT_EQ(e.kind, Event::kError);
  EXPECT_EQ(e.code, ws::kCloseTooBig);
}

}  // namespace
}  // namespace velto::server
