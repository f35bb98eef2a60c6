/*
 * Checks that encoding writes lowercase, that decoding takes either case, and that malformed text
 * is refused as a whole.
 */
#include "crypto/e2ee/hex.hpp"

#include <gtest/gtest.h>

namespace velto::e2ee {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x1f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "001fabff");
  for (const char* text : {"001fabff", "001FABFF", "001fAbFf"}) EXPECT_EQ(HexDecode(text), bytes);
  // Empty text is valid and decodes to no bytes, which differs from a refusal.
  EXPECT_EQ(HexDecode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RejectsOddLengthsAndOtherCharacters) {
  for (const char* text : {"0", "abc", "0g", "g0", " 0", "0x00", "-1", "zz"})
    EXPECT_FALSE(HexDecode(text)) << text;
}

}  // namespace
}  // namespace velto::e2ee
