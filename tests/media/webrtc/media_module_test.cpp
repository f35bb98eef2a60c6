// The client's way to the stack: the media module found beside the program and loaded with
// dlopen, and what the client sees when it is missing or not a module at all.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "../../support/temp_dir.hpp"
#include "call_pair.hpp"
#include "media/webrtc/media_loader.hpp"
#include "media/webrtc/module_call_stack.hpp"
#include "media/webrtc/module_camera.hpp"

using namespace velto::webrtc;
using namespace velto::webrtc::testing;
using namespace std::chrono_literals;

namespace {

const LoadedMediaModule& missingModule() {
  static const LoadedMediaModule loaded{nullptr, "calls unavailable: velto-media.so not found"};
  return loaded;
}

std::unique_ptr<CallStack> moduleStack(CallManagerOptions options) {
  return std::make_unique<ModuleCallStack>(std::move(options));
}

}  // namespace

TEST(MediaModule, ALoadThatCannotSucceedSaysWhy) {
  velto::test::TempDir empty, broken;
  std::ofstream(broken.path() / kMediaModuleFile) << "not a shared object";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> folders;
    std::string expected;  // a part of the error
  };
  const Case cases[] = {
      {"nowhere to look", {}, "calls unavailable: velto-media.so not found"},
      {"not in the folder", {empty.path()}, "not found in " + empty.path().string()},
      {"not an object",
       {broken.path()},
       "calls unavailable: " + (broken.path() / kMediaModuleFile).string() + ": "},
  };
  for (const auto& c : cases) {
    const LoadedMediaModule loaded = LoadMediaModuleFrom(c.folders);
    EXPECT_EQ(loaded.module, nullptr) << c.name;
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << c.name << ": " << loaded.error;
  }
}

// Whoever could write the module, or a folder it is found through, could run code as the user.
TEST(MediaModule, AModuleOthersCouldHaveWrittenIsNeitherFoundNorLoaded) {
  const auto real = FindMediaModule(MediaModuleSearchPath());
  ASSERT_FALSE(real.empty());
  velto::test::TempDir root;
  namespace fs = std::filesystem;
  const auto folder = [&](const std::string& path, fs::perms perms) {
    const auto dir = root.path() / path;
    fs::create_directories(dir);
    fs::permissions(dir, perms);
    return dir;
  };
  const auto copyInto = [&](const fs::path& dir, fs::perms perms) {
    fs::copy_file(real, dir / kMediaModuleFile);
    fs::permissions(dir / kMediaModuleFile, perms);
  };
  const auto plain = fs::perms(0755), open = fs::perms(0777);

  struct Case {
    const char* name;
    fs::path folder;
    std::string expected;  // a part of the error
  };
  std::vector<Case> cases;
  const auto worldWritable = folder("world", open);
  copyInto(worldWritable, plain);
  cases.push_back({"world-writable folder", worldWritable, "is writable by group or others"});
  const auto sticky = folder("sticky", open | fs::perms::sticky_bit);
  copyInto(sticky, plain);
  cases.push_back({"sticky folder of its own", sticky, "is writable by group or others"});
  const auto groupModule = folder("group", plain);
  copyInto(groupModule, fs::perms(0775));
  cases.push_back({"group-writable module", groupModule, "is writable by group or others"});
  const auto below = folder("above/below", plain);
  fs::permissions(root.path() / "above", open);
  copyInto(below, plain);
  cases.push_back(
      {"writable folder above", below, "its folder " + (root.path() / "above").string()});
  const auto link = folder("link", plain);
  fs::create_symlink(real, link / kMediaModuleFile);
  cases.push_back({"symbolic link", link, "is a symbolic link"});
  if (::geteuid() == 0) {
    const auto foreign = folder("foreign", plain);
    copyInto(foreign, plain);
    ASSERT_EQ(::chown((foreign / kMediaModuleFile).c_str(), 65534, 65534), 0);
    cases.push_back({"another user's module", foreign, "belongs to user 65534"});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindMediaModule({c.folder}), fs::path());
    const LoadedMediaModule loaded = LoadMediaModuleFrom({c.folder});
    EXPECT_EQ(loaded.module, nullptr);
    EXPECT_NE(loaded.error.find("calls unavailable: "), std::string::npos) << loaded.error;
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << loaded.error;
  }
  // A refused folder is passed over for the next one, which may hold a module as installed.
  const auto good = folder("good", plain);
  copyInto(good, fs::perms(0644));
  EXPECT_EQ(FindMediaModule({worldWritable, good}), good / kMediaModuleFile);
}

TEST(MediaModule, WithoutTheModuleSessionsFailWithTheReasonAndNothingCrashes) {
  ModuleCallStack calls({}, missingModule);
  calls.SetOnDataChannel([](const std::string&, std::shared_ptr<DataChannel>) {});
  calls.SetTurnConfig(std::nullopt);
  calls.Prepare();
  const OfferResult offer = calls.CreateOffer("bob", [](const std::string&) {});
  EXPECT_FALSE(offer.ok());
  EXPECT_EQ(offer.error, "calls unavailable: velto-media.so not found");
  EXPECT_EQ(calls.HandleOffer("bob", "{}", [](const std::string&) {}).error, offer.error);
  EXPECT_EQ(calls.HandleAnswer("bob", "{}"), offer.error);
  EXPECT_EQ(calls.AddICECandidate("bob", "{}"), offer.error);
  EXPECT_FALSE(calls.HasSession("bob"));
  EXPECT_EQ(calls.DataChannelFor("bob"), nullptr);
  EXPECT_EQ(calls.StateOf("bob"), ConnectionState::New);
  calls.EndCall("bob");

  ModuleCamera camera({}, missingModule);
  EXPECT_EQ(camera.Start(), "calls unavailable: velto-media.so not found");
}

// Handlers given before the module loads reach the stack it makes.
TEST(MediaModule, TheModuleBesideTheProgramCarriesADataSession) {
  ASSERT_NE(MediaModuleInstance().module, nullptr) << MediaModuleInstance().error;
  CallPair pair(CallPair::Loopback(), CallPair::Loopback(), moduleStack);
  std::mutex mu;
  std::shared_ptr<DataChannel> atBob;
  std::vector<std::uint8_t> received;
  pair.bob->SetOnDataChannel([&](const std::string&, std::shared_ptr<DataChannel> c) {
    c->SetOnMessage([&](std::vector<std::uint8_t> message) {
      std::lock_guard lock(mu);
      received = std::move(message);
    });
    std::lock_guard lock(mu);
    atBob = std::move(c);
  });
  ASSERT_EQ(pair.Connect(SessionMedia::DataOnly), "");
  ASSERT_TRUE(pair.WaitConnected(10s));
  auto mine = pair.alice->DataChannelFor("bob");
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(Eventually([&] { return mine->IsOpen(); }, 3s));
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_EQ(mine->Send(hello), "");
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return received == hello;
      },
      3s));
}

TEST(MediaModule, TheModulesCameraDeliversFrames) {
  ModuleCamera camera({"videotestsrc is-live=true num-buffers=5", 64, 48});
  std::atomic<int> frames{0};
  camera.SetOnFrame([&](const RgbImage& frame) {
    if (frame.width == 64 && frame.height == 48) ++frames;
  });
  ASSERT_EQ(camera.Start(), "");
  EXPECT_TRUE(Eventually([&] { return frames > 0; }, 5s));
  camera.Stop();
}
