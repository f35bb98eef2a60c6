// With no sound server at all a call still connects and both sides keep sending silence: a side
// that stopped sending would be reported by the other's media time-out.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "call_pair.hpp"

using namespace std::chrono_literals;
using namespace velto::webrtc;
using namespace velto::webrtc::testing;

TEST(CallWithoutSoundServer, ConnectsAndSilenceFlowsBothWays) {
  auto options = CallPair::Loopback();
  options.mediaTimeout = 1s;
  CallPair pair(options, options);
  std::mutex mu;
  int failures = 0;
  auto count = [&](const std::string&, ConnectionState state, const std::string&) {
    std::lock_guard lock(mu);
    if (state == ConnectionState::Failed) ++failures;
  };
  pair.alice->SetOnConnectionState(count);
  pair.bob->SetOnConnectionState(count);
  ASSERT_EQ(pair.Connect(), "");
  ASSERT_TRUE(pair.WaitConnected());
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(pair.alice->StateOf("bob"), ConnectionState::Connected);
  EXPECT_EQ(pair.bob->StateOf("alice"), ConnectionState::Connected);
  std::lock_guard lock(mu);
  EXPECT_EQ(failures, 0);
}
