/*
 * Builds a JSON string literal by alternating two steps: copy the longest run of bytes that need
 * no change, then handle the one character that stopped it. SkipPlainBlocks advances over whole
 * blocks and the kSpecial table finishes the run byte by byte, so a byte that only one of them
 * treats as plain could slip through unescaped. Bytes from 0x80 up go through
 * utf8::SequenceLength, which decides between copying and replacement.
 */
#include "protocol/json_string_writer.hpp"

#include <array>
#include <cstring>

#include "protocol/plain_run.hpp"
#include "protocol/utf8.hpp"

namespace velto::protocol {
namespace {

// 0: copy as is; 1: needs an escape or UTF-8 check.
constexpr std::array<std::uint8_t, 256> makeSpecialTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&');
  return t;
}
constexpr auto kSpecial = makeSpecialTable();
constexpr char kHex[] = "0123456789abcdef";

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const auto* run = p;
    p = SkipPlainBlocks<true>(p, end);
    while (p < end && !kSpecial[*p]) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        appendControl(out, c);
      }
      ++p;
      continue;
    }
    const std::size_t len = utf8::SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out += "\\ufffd";
      ++p;
    } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  out.push_back('"');
}

}  // namespace velto::protocol
