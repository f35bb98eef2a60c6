// Without any sound server the pump still sends µ-law silence on its own clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio/audio_pump.hpp"
#include "media/audio/pcmu.hpp"
#include "media/audio/pulse_client.hpp"

using namespace std::chrono_literals;
using namespace velto::audio;

TEST(AudioPumpNoServer, SendsSilenceAndGetPulseKeepsItsFirstFailure) {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> frames;
  std::atomic<bool> muted{false};
  AudioPump::Hooks hooks;
  hooks.isMuted = [&] { return muted.load(); };
  hooks.write = [&](std::span<const std::uint8_t> f, int) {
    std::lock_guard lock(mu);
    frames.emplace_back(f.begin(), f.end());
    return std::string();
  };
  AudioPump pump("bob", "", std::move(hooks));
  pump.Start();
  std::this_thread::sleep_for(1s);
  pump.Stop();
  std::lock_guard lock(mu);
  ASSERT_GE(frames.size(), 10u);
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), 160u);
    ASSERT_TRUE(std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == kPcmuSilence; }));
  }
  const PulseResult& first = getPulse();
  EXPECT_EQ(first.client, nullptr);
  EXPECT_FALSE(first.error.empty());
  EXPECT_EQ(&getPulse(), &first);
}
