#include "media/webrtc/human_size.hpp"

#include <gtest/gtest.h>

namespace velto::webrtc {
namespace {

TEST(HumanSize, UnitsAndRounding) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5 * 1048576 + 104858, "5.1 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1024.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velto::webrtc
