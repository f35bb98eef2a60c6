// Any input must decode or fail cleanly, and whatever decodes must survive a round trip
// unchanged: decode(encode(decode(x))) == decode(x), and encoding that again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/vuruz_message.hpp"

using velto::protocol::DecodeJson;
using velto::protocol::EncodeJson;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = DecodeJson(text);
  if (!first.message) {
    if (first.error.empty()) {
      std::fprintf(stderr, "unreadable envelope without an error text\n");
      std::abort();
    }
    return 0;
  }
  const std::string encoded = EncodeJson(*first.message);
  const auto second = DecodeJson(encoded);
  if (!second.message) {
    std::fprintf(stderr, "own output unreadable: %s\n%s\n", second.error.c_str(), encoded.c_str());
    std::abort();
  }
  if (!(*second.message == *first.message)) {
    std::fprintf(stderr, "round trip changed the envelope:\n%s\n", encoded.c_str());
    std::abort();
  }
  if (EncodeJson(*second.message) != encoded) {
    std::fprintf(stderr, "encoding is not stable:\n%s\n", encoded.c_str());
    std::abort();
  }
  return 0;
}
