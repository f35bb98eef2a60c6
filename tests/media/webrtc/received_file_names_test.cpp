#include "media/webrtc/received_file_names.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../../support/temp_dir.hpp"

namespace velto::webrtc {
namespace {

TEST(SafeFileName, StaysAPlainNameInsideTheFolder) {
  const struct {
    std::string announced;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"dir/sub/report.pdf", "report.pdf"},
      {"..\\..\\windows\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"..", "received file"},
      {".", "received file"},
      {"a/..", "received file"},
      {"", "received file"},
      {"dir/", "received file"},
      {".bashrc", "bashrc"},
      {"...hidden.txt", "hidden.txt"},
      {" . .x", "x"},
      {"trailing  ", "trailing"},
      {"bell\a\r\nname\x7F.txt", "bellname.txt"},
      {std::string("nul\0.txt", 8), "nul.txt"},
      {"c1\xC2\x85mark", "c1mark"},
      {"caf\xC3\xA9 \xE2\x98\x95.txt", "caf\xC3\xA9 \xE2\x98\x95.txt"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
      {"\x01\x02", "received file"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.announced), c.safe) << c.announced;
}

TEST(SafeFileName, LongNamesAreCutKeepingTheExtension) {
  const std::string longName = std::string(300, 'a') + ".tar";
  const std::string safe = SafeFileName(longName);
  EXPECT_EQ(safe.size(), kMaxNameBytes);
  EXPECT_EQ(safe.substr(safe.size() - 4), ".tar");
  // Multi-byte characters are never split.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  const std::string cut = SafeFileName(wide);
  EXPECT_LE(cut.size(), kMaxNameBytes);
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(NumberedName, CountsBeforeTheExtension) {
  EXPECT_EQ(NumberedName("a.txt", 0), "a.txt");
  EXPECT_EQ(NumberedName("a.txt", 1), "a (1).txt");
  EXPECT_EQ(NumberedName("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(NumberedName("README", 3), "README (3)");
  EXPECT_EQ(NumberedName(".profile", 1), ".profile (1)");
}

class PlaceTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  test::TempDir dir_;
};

TEST_F(PlaceTest, NeverReplacesAnExistingFile) {
  const auto folder = dir_.path();
  write(folder / "a.txt", "first");
  write(folder / "a (1).txt", "second");
  std::string error;
  const auto placed =
      PlaceWithoutOverwrite(write(folder / ".tmp1", "third"), folder, "a.txt", error);
  ASSERT_EQ(placed, folder / "a (2).txt") << error;
  EXPECT_EQ(read(folder / "a.txt"), "first");
  EXPECT_EQ(read(folder / "a (1).txt"), "second");
  EXPECT_EQ(read(placed), "third");
  EXPECT_FALSE(std::filesystem::exists(folder / ".tmp1"));
}

TEST_F(PlaceTest, ADirectoryOrLinkUnderTheNameIsNotReplacedEither) {
  const auto folder = dir_.path();
  std::filesystem::create_directory(folder / "x");
  std::filesystem::create_symlink("/nonexistent/target", folder / "x (1)");
  std::string error;
  const auto placed = PlaceWithoutOverwrite(write(folder / ".tmp", "data"), folder, "x", error);
  EXPECT_EQ(placed, folder / "x (2)") << error;
  EXPECT_TRUE(std::filesystem::is_directory(folder / "x"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder / "x (1)"));
}

TEST_F(PlaceTest, MissingTemporaryFileIsAnError) {
  std::string error;
  EXPECT_TRUE(PlaceWithoutOverwrite(dir_.path() / ".gone", dir_.path(), "a", error).empty());
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace velto::webrtc
