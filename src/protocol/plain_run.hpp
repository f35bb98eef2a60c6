#pragma once
// Finds the end of a run of bytes that JSON text can hold as they are, a block at a time.
// Sealed fields are long runs of hexadecimal digits, so this is the hot loop of the codec.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velto::protocol {

namespace detail {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// Nonzero when some byte of v is zero (exact for the existence test).
inline std::uint64_t hasZero(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}
inline std::uint64_t hasByte(std::uint64_t v, unsigned char c) {
  return hasZero(v ^ (kOnes * c));
}
// Nonzero when some byte of v is below 0x20 or at or above 0x80.
inline std::uint64_t hasControlOrHigh(std::uint64_t v) {
  return ((v - kOnes * 0x20) | v) & kHighs;
}
inline std::uint64_t load(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace detail

// Skips whole 8-byte blocks that hold no control character, no non-ASCII byte, and none of
// '"', '\\' (and for writing also '<', '>', '&'). Returns where the byte-wise scan must go on.
template <bool kForWriting>
inline const unsigned char* SkipPlainBlocks(const unsigned char* p, const unsigned char* end) {
  using namespace detail;
#if defined(__SSE2__)
  // As signed bytes, control characters and non-ASCII bytes are exactly those below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if constexpr (kForWriting) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    if (_mm_movemask_epi8(special) != 0) break;
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t v = load(p);
    std::uint64_t special = hasControlOrHigh(v) | hasByte(v, '"') | hasByte(v, '\\');
    if constexpr (kForWriting) special |= hasByte(v, '<') | hasByte(v, '>') | hasByte(v, '&');
    if (special) break;
    p += 8;
  }
  return p;
}

}  // namespace velto::protocol
