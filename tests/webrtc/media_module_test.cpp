// The client's way to the stack: the media module found beside the program and loaded with
// dlopen, and what the client sees when it is missing or not a module at all.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "../support/temp_dir.hpp"
#include "call_pair.hpp"
#include "chat/webrtc/media_loader.hpp"
#include "chat/webrtc/module_call_stack.hpp"
#include "chat/webrtc/module_camera.hpp"

using namespace velto::webrtc;
using namespace velto::webrtc::testing;
using namespace std::chrono_literals;

namespace {

// Takes the place of the real loader and reports a failed load. The object is static because
// callers get a reference that must outlive the call.
const LoadedMediaModule& missingModule() {
  static const LoadedMediaModule loaded{nullptr, "calls unavailable: velto-media.so not found"};
  return loaded;
}

// Factory handed to CallPair, so that the session under test goes through ModuleCallStack.
std::unique_ptr<CallStack> moduleStack(CallManagerOptions options) {
  return std::make_unique<ModuleCallStack>(std::move(options));
}

}  // namespace

TEST(MediaModule, ALoadThatCannotSucceedSaysWhy) {
  // One folder stays empty; the other gets a text file under the module's name, so the file is
  // found but dlopen refuses it.
  velto::test::TempDir empty, broken;
  std::ofstream(broken.path() / kMediaModuleFile) << "not a shared object";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> folders;
    std::string expected;  // a part of the error
  };
  // Each expected text is searched for anywhere in the error. For the broken file just the prefix
  // is checked, as the rest depends on the loader.
  const Case cases[] = {
      {"nowhere to look", {}, "calls unavailable: velto-media.so not found"},
      {"not in the folder", {empty.path()}, "not found in " + empty.path().string()},
      {"not an object", {broken.path()}, "calls unavailable: "},
  };
  for (const auto& c : cases) {
    const LoadedMediaModule loaded = LoadMediaModuleFrom(c.folders);
    EXPECT_EQ(loaded.module, nullptr) << c.name;
    EXPECT_NE(loaded.error.find(c.expected), std::string::npos) << c.name << ": " << loaded.error;
  }
}

TEST(MediaModule, WithoutTheModuleSessionsFailWithTheReasonAndNothingCrashes) {
  // The failing loader is injected here, so the result does not depend on whether a real module
  // lies beside the test program.
  ModuleCallStack calls({}, missingModule);
  calls.SetOnDataChannel([](const std::string&, std::shared_ptr<DataChannel>) {});
  calls.SetTurnConfig(std::nullopt);
  calls.Prepare();
  const OfferResult offer = calls.CreateOffer("bob", [](const std::string&) {});
  EXPECT_FALSE(offer.ok());
  EXPECT_EQ(offer.error, "calls unavailable: velto-media.so not found");
  // The same reason must come back from each call that can report one: HandleOffer carries it in a
  // result's error field, while HandleAnswer and AddICECandidate return the text itself.
  EXPECT_EQ(calls.HandleOffer("bob", "{}", [](const std::string&) {}).error, offer.error);
  EXPECT_EQ(calls.HandleAnswer("bob", "{}"), offer.error);
  EXPECT_EQ(calls.AddICECandidate("bob", "{}"), offer.error);
  EXPECT_FALSE(calls.HasSession("bob"));
  EXPECT_EQ(calls.DataChannelFor("bob"), nullptr);
  // A peer without a session reads as New, not as a failed connection.
  EXPECT_EQ(calls.StateOf("bob"), ConnectionState::New);
  calls.EndCall("bob");

  // The camera takes the same loader and returns the load error from Start().
  ModuleCamera camera({}, missingModule);
  EXPECT_EQ(camera.Start(), "calls unavailable: velto-media.so not found");
}

// Handlers given before the module loads reach the stack it makes.
TEST(MediaModule, TheModuleBesideTheProgramCarriesADataSession) {
  // Checked first so that a failed load stops the test with the loader's own message, not with a
  // connection error later on.
  ASSERT_NE(MediaModuleInstance().module, nullptr) << MediaModuleInstance().error;
  CallPair pair(CallPair::Loopback(), CallPair::Loopback(), moduleStack);
  // Guards atBob and received, which the callbacks write while the test polls for the message.
  std::mutex mu;
  std::shared_ptr<DataChannel> atBob;
  std::vector<std::uint8_t> received;
  // Set before Connect, so the handler is in place when the channel arrives. The message handler
  // is attached before the channel is stored, and atBob then holds a reference to it.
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
  // Having a channel does not mean it is open yet, so the test waits for that before sending.
  ASSERT_TRUE(Eventually([&] { return mine->IsOpen(); }, 3s));
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_EQ(mine->Send(hello), "");
  // An empty result from Send says nothing about arrival, so bob's copy is polled for up to 3s.
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return received == hello;
      },
      3s));
}

TEST(MediaModule, TheModulesCameraDeliversFrames) {
  // The source is live and ends after 5 buffers; one delivered frame is enough to pass.
  ModuleCamera camera({"videotestsrc is-live=true num-buffers=5", 64, 48});
  // Atomic because frames may be delivered on another thread while the test reads the count.
  std::atomic<int> frames{0};
  camera.SetOnFrame([&](const RgbImage& frame) {
    // A frame of another size is not counted, so a wrong size shows up as a timeout below.
    if (frame.width == 64 && frame.height == 48) ++frames;
  });
  ASSERT_EQ(camera.Start(), "");
  EXPECT_TRUE(Eventually([&] { return frames > 0; }, 5s));
  camera.Stop();
}
