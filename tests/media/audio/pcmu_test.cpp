#include "media/audio/pcmu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace velto::audio;

TEST(Pcmu, EncodesTheReferenceVectors) {
  EXPECT_TRUE(encodePCMUFrame({}).empty());
  const std::vector<std::int16_t> samples{0, -1, 32767, -32768};
  EXPECT_EQ(encodePCMUFrame(samples), (std::vector<std::uint8_t>{0xFF, 0x7F, 0x80, 0x00}));
}

TEST(Pcmu, DecodesTheReferenceVectors) {
  const std::vector<std::uint8_t> bytes{0xFF, 0x7F, 0x80, 0x00};
  EXPECT_EQ(decodePCMUFrame(bytes), (std::vector<std::int16_t>{0, 0, 32124, -32124}));
}

// Every 16-bit value survives a round trip within the step of its segment, keeps its sign, and
// louder input never decodes quieter (the segments join without gaps).
TEST(Pcmu, RoundTripStaysWithinTheSegmentStep) {
  int previous = -40000;
  for (int v = -32768; v <= 32767; ++v) {
    const auto s = static_cast<std::int16_t>(v);
    const int back = decodePCMUSample(encodePCMUSample(s));
    // The step doubles per segment: 8 in the lowest, 1024 in the highest.
    const int exponent = (static_cast<std::uint8_t>(~encodePCMUSample(s)) >> 4) & 7;
    const int allowed = 8 << exponent;
    ASSERT_LE(std::abs(back - std::clamp(v, -32635, 32635)), allowed) << "sample " << v;
    ASSERT_GE(back, previous) << "sample " << v;
    if (v > 8) ASSERT_GT(back, 0) << "sample " << v;
    if (v < -8) ASSERT_LT(back, 0) << "sample " << v;
    previous = back;
  }
}

TEST(Pcmu, EveryByteDecodesToWhatEncodesBackToIt) {
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    // 0x7F is negative zero: it decodes to 0, which encodes as positive zero.
    if (byte == 0x7F) continue;
    EXPECT_EQ(encodePCMUSample(decodePCMUSample(byte)), byte) << "byte " << b;
  }
}
