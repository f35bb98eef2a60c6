#pragma once
// A small pull reader over one JSON text, enough for the envelope decoder: strings, null, and
// skipping whole values of any kind. It never recurses, so hostile nesting cannot exhaust the
// stack, and it records the first failure with its byte offset.
#include <cstddef>
#include <string>
#include <string_view>

namespace velto::protocol {

class JsonReader {
 public:
  // Deepest nesting accepted anywhere in a text, counting the outermost object as 1.
  static constexpr std::size_t kMaxDepth = 10000;

  explicit JsonReader(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  // The next byte that is not JSON white space, or -1 at the end.
  int Peek() {
    skipSpace();
    return p_ < end_ ? *p_ : -1;
  }
  bool Consume(char c) {
    skipSpace();
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    skipSpace();
    return p_ == end_;
  }

  // At a '"': reads the string into out. Escapes are resolved; lone surrogates and bytes that are
  // not well-formed UTF-8 become U+FFFD.
  bool ReadString(std::string& out);
  // At a '"': reads an object key. A key without escapes is returned as a view into the text;
  // one with escapes is resolved into scratch and the view points there.
  bool ReadKey(std::string_view& key, std::string& scratch);
  // At an 'n': reads the literal null.
  bool ReadNull();
  // At a '-' or digit: checks one number and returns its text as written.
  bool ReadNumber(std::string_view& text);
  // Checks and skips one value of any kind; depth is the nesting the value sits in.
  bool SkipValue(std::size_t depth);

  // Records a syntax failure at the current offset; always returns false.
  bool Fail(std::string_view what);
  // Records a failure that is not about syntax; always returns false.
  bool FailWith(std::string text);
  const std::string& Error() const { return error_; }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool skipString();
  bool skipNumber();
  bool skipLiteral(std::string_view word);
  bool skipScalar();

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  std::string error_;
};

// The JSON kind a value starting with byte c has ("object", "array", "string", "number",
// "boolean", "null"), for error texts.
const char* JsonKindName(int c);

}  // namespace velto::protocol
