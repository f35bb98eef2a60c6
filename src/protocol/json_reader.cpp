/*
 * Walks a JSON text with one cursor, p_, that moves forward through it. The caller looks at the
 * next byte with Peek and picks the matching read or skip method; those methods expect the cursor
 * on the value's first byte, except SkipValue, which skips white space itself. A false return
 * means error_ is set, and the reader has no way to resume from there. Strings are either resolved
 * by ReadString or merely checked by skipString, and the two must accept the same escapes.
 */
#include "protocol/json_reader.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "protocol/plain_run.hpp"
#include "protocol/utf8.hpp"

namespace velto::protocol {
namespace {

// Bytes inside a string that end a plain run: control characters, quote, backslash, non-ASCII.
constexpr std::array<std::uint8_t, 256> makeStopTable() {
  // The table has an entry for each byte value, so it can be indexed with any unsigned char
  // without a range check.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c >= 0x80 || c == '"' || c == '\\');
  return t;
}
constexpr auto kStop = makeStopTable();

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at p (the caller checked there are four bytes), or -1.
int hex4(const unsigned char* p) {
  // Each digit shifts the earlier ones up by four bits: "00e9" gives 0xE9. Results stay within 0
  // to 0xFFFF, so -1 cannot be mistaken for a value.
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexValue(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Judges by the first byte alone, so "txt" counts as a boolean. The -1 that Peek gives at the end
// becomes "invalid value".
const char* JsonKindName(int c) {
  switch (c) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "invalid value";
  }
}

// Keeps the first error, whose offset is where p_ stands now; callers therefore leave p_ on the
// offending byte until their check has passed.
bool JsonReader::Fail(std::string_view what) {
  if (error_.empty()) {
    error_ = "invalid JSON at byte " + std::to_string(p_ - begin_) + ": ";
    error_ += what;
  }
  return false;
}

bool JsonReader::FailWith(std::string text) {
  if (error_.empty()) error_ = std::move(text);
  return false;
}

// Replaces the contents of out. After a failure, out holds the part read so far.
bool JsonReader::ReadString(std::string& out) {
  ++p_;  // opening quote
  const unsigned char* run = p_;
  // The byte loop carries on from wherever the block skip stops, so the run ends exactly at a stop
  // byte or at the end.
  p_ = SkipPlainBlocks<false>(p_, end_);
  while (p_ < end_ && !kStop[*p_]) ++p_;
  if (p_ < end_ && *p_ == '"') {  // the common case: plain ASCII, no escapes
    out.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    ++p_;
    return true;
  }
  out.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
  for (;;) {
    run = p_;
    p_ = SkipPlainBlocks<false>(p_, end_);
    while (p_ < end_ && !kStop[*p_]) ++p_;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    if (p_ == end_) return Fail("unterminated string");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c >= 0x80) {
      const std::size_t len = utf8::SequenceLength(p_, static_cast<std::size_t>(end_ - p_));
      if (len == 0) {
        // Replaces a single byte and tries again at the next one, so a valid sequence after a
        // stray byte is still kept.
        out += utf8::kReplacement;
        ++p_;
      } else {
        out.append(reinterpret_cast<const char*>(p_), len);
        p_ += len;
      }
      continue;
    }
    // Backslash.
    if (end_ - p_ < 2) return Fail("unterminated string");
    const unsigned char e = p_[1];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Six bytes cover the backslash, the 'u' and four digits; the length test comes first
        // because hex4 does not check bounds.
        const int cp = end_ - p_ >= 6 ? hex4(p_ + 2) : -1;
        if (cp < 0) return Fail("invalid \\u escape");
        p_ += 6;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only together with a following low one.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const int lo = hex4(p_ + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              p_ += 6;
              // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              utf8::AppendCodePoint(out, 0x10000 +
                                             ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                             (static_cast<std::uint32_t>(lo) - 0xDC00));
              continue;
            }
          }
          // The cursor still stands right after the high half, so a following escape that is no
          // low surrogate is read on its own in the next round.
          out += utf8::kReplacement;
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          out += utf8::kReplacement;
        } else {
          utf8::AppendCodePoint(out, static_cast<std::uint32_t>(cp));
        }
        // The cursor has already passed the escape; leaving the switch normally would add the 2
        // meant for short escapes.
        continue;
      }
      default:
        return Fail("invalid escape in string");
    }
    p_ += 2;
  }
}

// Scans with q and leaves p_ on the quote, because ReadString needs it there when the scan meets a
// stop byte. Non-ASCII keys take that route too. The view lasts only as long as the text or the
// unchanged scratch behind it.
bool JsonReader::ReadKey(std::string_view& key, std::string& scratch) {
  const unsigned char* start = p_ + 1;
  const unsigned char* q = start;
  while (q < end_ && !kStop[*q]) ++q;
  if (q < end_ && *q == '"') {
    key =
        std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  if (!ReadString(scratch)) return false;
  key = scratch;
  return true;
}

bool JsonReader::ReadNull() {
  return skipLiteral("null");
}

bool JsonReader::ReadNumber(std::string_view& text) {
  const unsigned char* start = p_;
  if (!skipNumber()) return false;
  text =
      std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  return true;
}

bool JsonReader::skipString() {
  ++p_;
  for (;;) {
    p_ = SkipPlainBlocks<false>(p_, end_);
    while (p_ < end_ && !kStop[*p_]) ++p_;
    if (p_ == end_) return Fail("unterminated string");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c >= 0x80) {  // any byte is acceptable here; reading replaces ill-formed ones
      ++p_;
      continue;
    }
    if (c < 0x20) return Fail("control character in string");
    if (end_ - p_ < 2) return Fail("unterminated string");
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        break;
      case 'u':
        if (end_ - p_ < 6 || hex4(p_ + 2) < 0) return Fail("invalid \\u escape");
        p_ += 6;
        break;
      default:
        return Fail("invalid escape in string");
    }
  }
}

// Follows the JSON grammar: a digit is required before and after the point and in the exponent.
// What comes next is left to the caller.
bool JsonReader::skipNumber() {
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !isDigit(*p_)) return Fail("invalid number");
  // A leading zero stands alone: "01" ends after the 0, and the 1 is left for the caller to trip
  // over.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return Fail("invalid number");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return Fail("invalid number");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  return true;
}

// The cursor moves only on a full match, so an error reports the start of the word.
bool JsonReader::skipLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
    return Fail("invalid literal");
  p_ += word.size();
  return true;
}

// Reads *p_ unchecked; the caller must have ruled out the end of input.
bool JsonReader::skipScalar() {
  switch (*p_) {
    case '"':
      return skipString();
    case 't':
      return skipLiteral("true");
    case 'f':
      return skipLiteral("false");
    case 'n':
      return skipLiteral("null");
    default:
      if (*p_ == '-' || isDigit(*p_)) return skipNumber();
      return Fail("unexpected character");
  }
}

// Keeps its own stack of open brackets in place of recursion. For [{"a":1}] it pushes '[' and '{',
// passes the key and colon, skips 1, then pops both brackets and returns on the empty stack.
bool JsonReader::SkipValue(std::size_t depth) {
  std::vector<unsigned char> open;  // the brackets opened inside this value
  for (;;) {
    // Here a value is expected.
    skipSpace();
    if (p_ == end_) return Fail("unexpected end of input");
    const unsigned char c = *p_;
    bool valueDone = true;
    if (c == '{' || c == '[') {
      // Counts the bracket about to open: at depth 1 with nothing open, a '[' makes 2. Scalars add
      // no level.
      if (depth + open.size() + 1 > kMaxDepth) return Fail("nesting too deep");
      ++p_;
      open.push_back(c);
      const char close = c == '{' ? '}' : ']';
      // Closing at once is allowed only here, for an empty container. After a comma a new element
      // is required, so [1,] and {"a":1,} both fail.
      if (Consume(close)) {
        open.pop_back();
      } else if (c == '{') {
        // Peek has moved the cursor onto the quote, where skipString expects it.
        if (Peek() != '"') return Fail("expected a key");
        if (!skipString()) return false;
        if (!Consume(':')) return Fail("expected ':' after a key");
        valueDone = false;
      } else {
        valueDone = false;
      }
    } else if (!skipScalar()) {
      return false;
    }
    if (!valueDone) continue;
    // A value has ended: close what can be closed, or move on to the next element.
    for (;;) {
      if (open.empty()) return true;
      const unsigned char top = open.back();
      if (Consume(',')) {
        if (top == '{') {
          if (Peek() != '"') return Fail("expected a key");
          if (!skipString()) return false;
          if (!Consume(':')) return Fail("expected ':' after a key");
        }
        // Leaves only the inner loop; the outer one then reads the next element, whose key, in an
        // object, is already behind the cursor.
        break;
      }
      if (Consume(top == '{' ? '}' : ']')) {
        open.pop_back();
        // The container just closed is itself a finished value in its parent, so the same checks
        // run again one level up.
        continue;
      }
      return Fail(top == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }
}

}  // namespace velto::protocol
