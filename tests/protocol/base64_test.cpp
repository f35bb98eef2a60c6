#include "protocol/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::protocol {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithPaddingLikeRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeBase64(bytesOf(plain)), encoded) << plain;
    auto back = DecodeBase64(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, bytesOf(plain)) << encoded;
  }
}

TEST(Base64, ThirtyTwoBytesAreFortyFourCharacters) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 200);
  const std::string text = EncodeBase64(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(DecodeBase64(text), key);
}

TEST(Base64, RejectsAnythingButThePaddedStandardForm) {
  const char* bad[] = {
      "Zg",        // no padding
      "Zm8",       // no padding
      "Zg=",       // length not a multiple of 4
      "Z===",      // too much padding
      "Zg==Zg==",  // padding in the middle
      "Z=g=",      // padding in the middle of a group
      "Zm9v\n",    // white space
      "Zm 9",      // white space
      "Zm-_",      // URL-safe alphabet
      "Zm9*",      // not in the alphabet
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeBase64(text)) << text;
}

}  // namespace
}  // namespace velto::protocol
