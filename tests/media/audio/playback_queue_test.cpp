#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "media/audio/playback.hpp"

using velto::audio::PlaybackQueue;

namespace {
std::vector<std::int16_t> ramp(int from, int count) {
  std::vector<std::int16_t> v(count);
  std::iota(v.begin(), v.end(), static_cast<std::int16_t>(from));
  return v;
}
}  // namespace

TEST(PlaybackQueue, EmptyQueueFillsSilence) {
  PlaybackQueue q;
  std::vector<std::int16_t> out(50, 7);
  q.Fill(out);
  EXPECT_EQ(out, std::vector<std::int16_t>(50, 0));
}

// A packet larger than the room left is not cut: its rest opens the next buffer.
TEST(PlaybackQueue, PacketThatDoesNotFitContinuesInTheNextBuffer) {
  PlaybackQueue q;
  q.Push(ramp(1, 200));
  std::vector<std::int16_t> first(150), second(100);
  q.Fill(first);
  q.Fill(second);
  EXPECT_EQ(first, ramp(1, 150));
  EXPECT_EQ(std::vector<std::int16_t>(second.begin(), second.begin() + 50), ramp(151, 50));
}

TEST(PlaybackQueue, PacketsJoinWithoutGaps) {
  PlaybackQueue q;
  q.Push(ramp(1, 3));
  q.Push(ramp(4, 3));
  std::vector<std::int16_t> out(6, 9);
  q.Fill(out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6}));
}

// A missing packet is bridged by the last one, repeated and fading, across fills; then silence.
// The next packet that arrives plays at once, whole.
TEST(PlaybackQueue, GapRepeatsTheLastPacketFadingThenSilenceAndRecovers) {
  PlaybackQueue q;
  q.Push(std::vector<std::int16_t>(160, 1000));
  std::vector<std::int16_t> frame(160);
  q.Fill(frame);
  std::vector<std::int16_t> gap(PlaybackQueue::kConcealSamples + 40, 7);
  q.Fill(std::span(gap).first(100));
  q.Fill(std::span(gap).subspan(100));
  EXPECT_EQ(gap[0], 1000);
  for (std::size_t i = 1; i < PlaybackQueue::kConcealSamples; ++i) {
    EXPECT_LE(gap[i], gap[i - 1]) << i;
    EXPECT_GT(gap[i], 0) << i;
  }
  for (std::size_t i = PlaybackQueue::kConcealSamples; i < gap.size(); ++i)
    EXPECT_EQ(gap[i], 0) << i;
  q.Push(ramp(1, 160));
  q.Fill(frame);
  EXPECT_EQ(frame, ramp(1, 160));
}

TEST(PlaybackQueue, EleventhPacketDisplacesTheOldest) {
  PlaybackQueue q;
  for (int i = 0; i < 11; ++i) q.Push(std::vector<std::int16_t>(1, static_cast<std::int16_t>(i)));
  EXPECT_EQ(q.QueuedPackets(), 10u);
  std::vector<std::int16_t> out(10);
  q.Fill(out);
  EXPECT_EQ(out, ramp(1, 10));
}

// A half-played packet that is displaced takes its rest with it; the next starts whole.
TEST(PlaybackQueue, DisplacingAHalfPlayedPacketRestartsAtTheNext) {
  PlaybackQueue q;
  q.Push(ramp(100, 4));
  std::vector<std::int16_t> two(2);
  q.Fill(two);
  for (int i = 0; i < 10; ++i) q.Push(std::vector<std::int16_t>(1, static_cast<std::int16_t>(i)));
  std::vector<std::int16_t> out(10);
  q.Fill(out);
  EXPECT_EQ(out, ramp(0, 10));
}

// A backlog that never drains (the peer sends as fast as the speaker plays) is cut back to the
// standing 10 ms after one check window; a short burst that drains is left alone.
TEST(PlaybackQueue, StandingBacklogIsTrimmedButABurstIsNot) {
  PlaybackQueue q;
  for (int i = 0; i < 10; ++i) q.Push(ramp(i * 160, 160));
  std::vector<std::int16_t> out(160);
  for (int fill = 0; fill < PlaybackQueue::kCheckWindowFills - 1; ++fill) {
    q.Fill(out);
    q.Push(ramp(0, 160));  // one in for one out: the backlog stands
  }
  EXPECT_EQ(q.QueuedPackets(), 10u);
  q.Fill(out);
  EXPECT_LE(q.QueuedSamples(), PlaybackQueue::kStandingSamples);

  PlaybackQueue burst;
  for (int i = 0; i < 8; ++i) burst.Push(ramp(1, 160));
  int played = 0;
  for (int fill = 0; fill < PlaybackQueue::kCheckWindowFills; ++fill) {
    burst.Fill(out);
    if (out == ramp(1, 160)) ++played;  // a whole packet, not its fading repeat
  }
  EXPECT_EQ(played, 8);  // every packet of the burst was played, none dropped
}
