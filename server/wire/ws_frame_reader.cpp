/*
 * Cuts a client's bytes into frames, unmasks each in place and returns one event per call.
 * Non-final fragments give no event of their own: they gather in fragments_ while the loop goes on
 * to the next frame. The caller must drop `used` bytes before calling again, since those frames
 * are already unmasked and their fragments stored.
 */
#include "server/wire/ws_frame_reader.hpp"

namespace velto::server {

namespace ws = protocol::ws;

namespace {

bool validCloseCode(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1011) || (c >= 3000 && c <= 4999);
}

}  // namespace

ClientFrameReader::Event ClientFrameReader::fail(std::uint16_t code, const char* why) {
  Event e;
  e.kind = Event::kError;
  e.code = code;
  e.error = why;
  return e;
}

ClientFrameReader::Event ClientFrameReader::Next(char* data, std::size_t size, std::size_t& used) {
  used = 0;
  for (;;) {
    ws::FrameHeader h;
    std::string_view rest(data + used, size - used);
    auto status = ws::ParseHeader(rest, h);
    if (status == ws::HeaderStatus::kMalformed) return fail(ws::kCloseProtocolError, "bad frame");
    if (status == ws::HeaderStatus::kIncomplete) return Event{};
    if (!h.masked) return fail(ws::kCloseProtocolError, "unmasked frame");
    // Control frames may come between the fragments of a message, so they leave its state and size
    // limit alone.
    const bool control = static_cast<unsigned>(h.opcode) >= 0x8;
    // Too big is known from the header: nothing of it needs to arrive first.
    if (!control && h.payloadSize > max_ - (inMessage_ ? fragments_.size() : 0))
      return fail(ws::kCloseTooBig, "message too big");
    // An incomplete frame is left masked and out of `used`, so the next call parses it afresh;
    // unmasking it now would scramble it then.
    if (rest.size() - h.headerSize < h.payloadSize) return Event{};
    char* payload = data + used + h.headerSize;
    const auto n = static_cast<std::size_t>(h.payloadSize);
    ws::ApplyMask(payload, n, h.mask);
    used += h.headerSize + n;
    std::string_view body(payload, n);

    Event e;
    e.payload = body;
    switch (h.opcode) {
      case ws::Opcode::kPing:
        e.kind = Event::kPing;
        return e;
      case ws::Opcode::kPong:
        e.kind = Event::kPong;
        return e;
      case ws::Opcode::kClose:
        e.kind = Event::kClose;
        if (n == 1) return fail(ws::kCloseProtocolError, "bad close frame");
        if (n >= 2) {
          // The code is big-endian: bytes 0x03 0xe8 give 1000.
          e.code = static_cast<std::uint16_t>((static_cast<unsigned char>(body[0]) << 8) |
                                              static_cast<unsigned char>(body[1]));
          e.payload = body.substr(2);
          if (!validCloseCode(e.code) || !ws::IsValidUtf8(e.payload))
            return fail(ws::kCloseProtocolError, "bad close frame");
        }
        return e;
      case ws::Opcode::kContinuation:
        if (!inMessage_) return fail(ws::kCloseProtocolError, "continuation without a message");
        // The size check above keeps the total within max_, so its subtraction cannot wrap: with
        // 60 of 100 bytes held, at most 40 more get here.
        fragments_.append(body);
        if (!h.fin) continue;
        break;
      case ws::Opcode::kText:
      case ws::Opcode::kBinary:
        if (inMessage_) return fail(ws::kCloseProtocolError, "message inside a message");
        if (!h.fin) {
          inMessage_ = true;
          messageOpcode_ = h.opcode;
          fragments_.assign(body);
          continue;
        }
        // The usual case: a whole message in one frame, handed out where it lies.
        e.kind = h.opcode == ws::Opcode::kText ? Event::kText : Event::kBinary;
        if (e.kind == Event::kText && !ws::IsValidUtf8(body))
          return fail(ws::kCloseInvalidText, "text not in UTF-8");
        return e;
    }
    // The last fragment of a message.
    inMessage_ = false;
    e.kind = messageOpcode_ == ws::Opcode::kText ? Event::kText : Event::kBinary;
    // The payload is a view of fragments_, so the buffer is not cleared here; the next fragmented
    // message overwrites it. UTF-8 is checked on the joined text because a character may be split
    // between fragments.
    e.payload = fragments_;
    if (e.kind == Event::kText && !ws::IsValidUtf8(e.payload))
      return fail(ws::kCloseInvalidText, "text not in UTF-8");
    return e;
  }
}

}  // namespace velto::server
