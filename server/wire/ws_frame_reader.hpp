#pragma once
// A client's WebSocket frames turned into whole messages and control frames, with what the
// protocol requires of a client checked on the way: every frame masked, no reserved bits or
// opcodes, fragments in order, messages within the size limit, text in UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ws_frame.hpp"

namespace velto::server {

class ClientFrameReader {
 public:
  explicit ClientFrameReader(std::size_t maxMessageBytes) : max_(maxMessageBytes) {}

  struct Event {
    enum Kind { kNeedMore, kText, kBinary, kPing, kPong, kClose, kError } kind = kNeedMore;
    // A message, a ping's payload or a close reason; valid until the next call.
    std::string_view payload;
    // kClose: the peer's code (0: none given); kError: the code to close with.
    std::uint16_t code = 0;
    const char* error = "";  // kError: what was wrong
  };

  // The next event from the bytes at `data` (unmasked there in place); `used` is how many of
  // them it took. kNeedMore takes what it could and wants more bytes after them.
  Event Next(char* data, std::size_t size, std::size_t& used);

  // Whether a message is partly read (its fragments so far are held here).
  bool InMessage() const { return inMessage_; }

 private:
  Event fail(std::uint16_t code, const char* why);

  std::size_t max_;
  bool inMessage_ = false;
  protocol::ws::Opcode messageOpcode_ = protocol::ws::Opcode::kText;
  std::string fragments_;
};

}  // namespace velto::server
