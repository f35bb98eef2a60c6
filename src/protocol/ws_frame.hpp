#pragma once
// WebSocket framing (RFC 6455) on plain bytes: frame headers, masking and UTF-8 checks, for the
// server's own reading of plain connections and for clients that write frames by hand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::protocol::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

using MaskKey = std::array<unsigned char, 4>;

// Close codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidText = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

inline constexpr std::size_t kMaxHeaderBytes = 14;

// Writes the header of a final frame of `payloadSize` bytes into `out`; masked with `mask`
// when given (a client's frames must be). Returns its length.
std::size_t EncodeHeader(char* out, Opcode opcode, std::size_t payloadSize,
                         const std::optional<MaskKey>& mask = std::nullopt);
// Appends a whole final frame, the payload masked when `mask` is given.
void AppendFrame(std::string& out, Opcode opcode, std::string_view payload,
                 const std::optional<MaskKey>& mask = std::nullopt);
// XORs `data` with the key, as the masking of a payload starting at offset 0.
void ApplyMask(char* data, std::size_t size, const MaskKey& key);

struct FrameHeader {
  Opcode opcode = Opcode::kText;
  bool fin = true;
  bool masked = false;
  MaskKey mask{};
  std::size_t headerSize = 0;
  std::uint64_t payloadSize = 0;
};

enum class HeaderStatus {
  kComplete,
  kIncomplete,  // more bytes are needed to know the header
  kMalformed,   // reserved bits or opcodes, or a control frame that is long or fragmented
};

// Reads the frame header at the start of `bytes`.
HeaderStatus ParseHeader(std::string_view bytes, FrameHeader& header);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The payload of a close frame: the code, big-endian, then the reason.
std::string ClosePayload(std::uint16_t code, std::string_view reason);

}  // namespace velto::protocol::ws
