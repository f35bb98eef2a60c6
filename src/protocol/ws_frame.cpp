/*
 * Builds and reads WebSocket frames in memory, without a socket or connection state. AppendFrame
 * writes a header through EncodeHeader, copies the payload behind it and masks that copy in place.
 * ParseHeader reads from the start of a frame and can be called again from there with more bytes
 * after kIncomplete; it does not check that the payload has arrived.
 */
#include "protocol/ws_frame.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "protocol/plain_run.hpp"
#include "protocol/utf8.hpp"

namespace velto::protocol::ws {

// out needs room for kMaxHeaderBytes: 2 fixed bytes, up to 8 of extended length and 4 of mask key.
std::size_t EncodeHeader(char* out, Opcode opcode, std::size_t payloadSize,
                         const std::optional<MaskKey>& mask) {
  auto* h = reinterpret_cast<unsigned char*>(out);
  const unsigned char maskBit = mask ? 0x80 : 0;
  std::size_t n = 0;
  h[n++] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
  // The shortest length form is chosen: 125 fits beside the mask bit, 300 becomes 126, 0x01, 0x2C
  // when unmasked, and 65536 takes 127 with eight big-endian bytes.
  if (payloadSize < 126) {
    h[n++] = static_cast<unsigned char>(maskBit | payloadSize);
  } else if (payloadSize <= 0xFFFF) {
    h[n++] = maskBit | 126;
    h[n++] = static_cast<unsigned char>(payloadSize >> 8);
    h[n++] = static_cast<unsigned char>(payloadSize);
  } else {
    h[n++] = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      h[n++] = static_cast<unsigned char>(std::uint64_t{payloadSize} >> shift);
  }
  if (mask) {
    std::memcpy(h + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

void AppendFrame(std::string& out, Opcode opcode, std::string_view payload,
                 const std::optional<MaskKey>& mask) {
  char header[kMaxHeaderBytes];
  out.append(header, EncodeHeader(header, opcode, payload.size(), mask));
  // An offset, because the append may move the buffer and leave a pointer dangling.
  const std::size_t at = out.size();
  out.append(payload);
  if (mask) ApplyMask(out.data() + at, payload.size(), *mask);
}

void ApplyMask(char* data, std::size_t size, const MaskKey& key) {
  // Two copies of the key, key[0] in the lowest byte, which comes first in memory on little-endian
  // machines. The blocks of 16 and 8 are multiples of the key's 4 bytes, so the tail can go on
  // with i % 4.
  std::uint64_t wide = 0;
  for (int i = 0; i < 8; ++i)
    wide |= std::uint64_t{key[static_cast<std::size_t>(i % 4)]} << (8 * i);
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i wide16 = _mm_set1_epi64x(static_cast<long long>(wide));
  for (; i + 16 <= size; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(data + i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), wide16));
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

HeaderStatus ParseHeader(std::string_view bytes, FrameHeader& header) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (size < 2) return HeaderStatus::kIncomplete;
  if (b[0] & 0x70) return HeaderStatus::kMalformed;  // no extension was agreed on
  const unsigned op = b[0] & 0x0F;
  if ((op > 0x2 && op < 0x8) || op > 0xA) return HeaderStatus::kMalformed;
  header.opcode = static_cast<Opcode>(op);
  header.fin = (b[0] & 0x80) != 0;
  header.masked = (b[1] & 0x80) != 0;
  std::uint64_t length = b[1] & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    if (size < 4) return HeaderStatus::kIncomplete;
    length = (std::uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (length == 127) {
    if (size < 10) return HeaderStatus::kIncomplete;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | b[2 + i];
    if (length >> 63) return HeaderStatus::kMalformed;
    at = 10;
  }
  // Tested before the mask key is read, so a bad control frame is refused without waiting for
  // those 4 bytes.
  if (op >= 0x8 && (length > 125 || !header.fin)) return HeaderStatus::kMalformed;
  if (header.masked) {
    if (size < at + 4) return HeaderStatus::kIncomplete;
    std::memcpy(header.mask.data(), b + at, 4);
    at += 4;
  }
  // The sizes are set only on success, while an early return may have changed other fields
  // already, so header counts only with kComplete.
  header.headerSize = at;
  header.payloadSize = length;
  return HeaderStatus::kComplete;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // ASCII a block at a time: the usual text is all of it.
#if defined(__SSE2__)
    while (end - p >= 16 &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0)
      p += 16;
#endif
    while (end - p >= 8 && (detail::load(p) & detail::kHighs) == 0) p += 8;
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // A sequence cut off at the end gives 0, so text split over several frames must be joined
    // before this check.
    const std::size_t len = utf8::SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason.substr(0, 123));  // a control frame carries at most 125 bytes
  return p;
}

}  // namespace velto::protocol::ws
