/*
 * Checks the order in which ResolveAsset looks for a relative path: the working directory, then
 * the directory in Velto_ASSETS, and failing both the input as it came. The fixture builds a
 * temporary tree with a directory for each place and moves the process into one of them. Working
 * directory and environment belong to the whole process, so TearDown restores the one and unsets
 * the other.
 */
#include "common/resolve_asset.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class ResolveAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("velto-asset-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "cwd");
    fs::create_directories(root_ / "env/assets");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // Leave the tree before deleting it, so the process does not stand in a removed directory.
    fs::current_path(oldCwd_);
    ::unsetenv("Velto_ASSETS");
    fs::remove_all(root_);
  }
  static void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  fs::path root_, oldCwd_;
};

TEST_F(ResolveAssetTest, WorkingDirectoryCopyWinsOverEnvironment) {
  touch(root_ / "cwd/assets/x.png");
  touch(root_ / "env/assets/x.png");
  ::setenv("Velto_ASSETS", (root_ / "env").c_str(), 1);
  // The result stays relative, which tells this copy from the absolute path the environment would
  // give.
  EXPECT_EQ(velto::ResolveAsset("assets/x.png"), "assets/x.png");
}

TEST_F(ResolveAssetTest, FallsBackToEnvironmentDirectory) {
  touch(root_ / "env/assets/y.png");
  ::setenv("Velto_ASSETS", (root_ / "env").c_str(), 1);
  EXPECT_EQ(velto::ResolveAsset("assets/y.png"), (root_ / "env/assets/y.png").string());
}

TEST_F(ResolveAssetTest, EmptyEnvironmentVariableIsSkipped) {
  ::setenv("Velto_ASSETS", "", 1);
  EXPECT_EQ(velto::ResolveAsset("assets/nowhere.png"), "assets/nowhere.png");
}

TEST_F(ResolveAssetTest, MissingEverywhereReturnsInputUnchanged) {
  ::setenv("Velto_ASSETS", (root_ / "env").c_str(), 1);
  EXPECT_EQ(velto::ResolveAsset("assets/none/z.wav"), "assets/none/z.wav");
}

TEST_F(ResolveAssetTest, DirectoriesCountAsExisting) {
  fs::create_directories(root_ / "env/assets/only-in-env");
  ::setenv("Velto_ASSETS", (root_ / "env").c_str(), 1);
  EXPECT_EQ(velto::ResolveAsset("assets/only-in-env"), (root_ / "env/assets/only-in-env").string());
}
