// Local frames to JPEG "VID" messages and back: quality, the 64 KiB limit, the frame rate, the
// per-peer switch, and damaged pictures from the peer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>

#include "../../support/temp_dir.hpp"
#include "loopback_channel.hpp"
#include "media/webrtc/data_channel_media.hpp"
#include "media/webrtc/video_frames.hpp"

namespace velto::webrtc {
namespace {

using namespace std::chrono_literals;

// Colour bars with a gradient, like a camera test pattern.
RgbImage testPattern(int w, int h) {
  // Three bytes a pixel, row by row with no padding, which is the layout every index below relies
  // on.
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      // The picture falls into eight bars, and the bits of the bar number choose the full
      // channels. In a 640 wide picture x = 400 gives bar 5, so red and blue are 255 and green is
      // 0.
      const int bar = x * 8 / w;
      // Where the bit is clear, red rises down the picture. y stays below h, so the value stays
      // below 255 and fits the byte.
      p[0] = (bar & 1) ? 255 : static_cast<std::uint8_t>(y * 255 / h);
      p[1] = (bar & 2) ? 255 : 0;
      p[2] = (bar & 4) ? 255 : static_cast<std::uint8_t>(x * 255 / w);
    }
  return img;
}

// Random bytes hardly compress, so this makes a large JPEG for its size. The fixed seed gives the
// same picture on every run.
RgbImage noise(int w, int h) {
  std::mt19937 rng(42);
  RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (auto& b : img.pixels) b = static_cast<std::uint8_t>(rng());
  return img;
}

// The result is in steps of 0 to 255 per colour byte. The loop runs over a's bytes, so b must have
// at least as many, and a must not be empty or the division is by zero.
double meanAbsDifference(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / static_cast<double>(a.pixels.size());
}

// std::get throws if the message was classified as anything but a video frame, which fails the
// calling test.
ByteView jpegOf(const Bytes& vid) {
  const auto m = ClassifyMessage(vid);
  return std::get<VideoFrameMessage>(m).jpeg;
}

TEST(VideoFrames, PatternEncodesAtQuality60AndDecodesClose) {
  const RgbImage picture = testPattern(640, 480);
  std::string error;
  const Bytes vid = EncodeVideoMessage(picture, error);
  ASSERT_FALSE(vid.empty()) << error;
  const Bytes direct = EncodeJpeg(picture, 60, error);
  // A picture that fits goes at quality 60 and its own size, framed with its length.
  EXPECT_EQ(vid, EncodeVideoFrame(direct));
  const auto back = DecodeJpeg(jpegOf(vid), error);
  ASSERT_TRUE(back.has_value()) << error;
  EXPECT_EQ(back->width, 640);
  EXPECT_EQ(back->height, 480);
  // JPEG loses detail, so the test bounds the average error instead of asking for equal pixels.
  EXPECT_LT(meanAbsDifference(picture, *back), 8.0);
}

TEST(VideoFrames, PictureOverTheMessageLimitIsMadeSmallerNotLost) {
  const RgbImage picture = noise(640, 480);
  std::string error;
  // Guards the test itself: if the noise fitted at quality 60, the checks below would say nothing
  // about shrinking.
  ASSERT_GT(EncodeJpeg(picture, 60, error).size(), kMaxDataChannelMessage);
  const Bytes vid = EncodeVideoMessage(picture, error);
  ASSERT_FALSE(vid.empty()) << error;
  // The limit holds for the whole message, header included, not just for the JPEG inside it.
  EXPECT_LE(vid.size(), kMaxDataChannelMessage);
  EXPECT_TRUE(DecodeJpeg(jpegOf(vid), error).has_value()) << error;
}

TEST(VideoFrames, DamagedOrHostilePicturesFailCleanly) {
  std::string error;
  const Bytes good = EncodeJpeg(testPattern(64, 48), 60, error);
  Bytes truncated(good.begin(), good.begin() + good.size() / 3);
  Bytes flipped = good;
  // Changes every seventh byte of the second half but stops before the last two, so the
  // end-of-image marker stays in place.
  for (std::size_t i = good.size() / 2; i < good.size() - 2; i += 7) flipped[i] ^= 0x5A;
  // A valid header that claims 60000 x 60000 pixels.
  Bytes huge = good;
  // The bound keeps i + 8, the last byte written below, inside the picture.
  for (std::size_t i = 0; i + 8 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      // After the FF C0 marker come two length bytes and one precision byte, then height and
      // width, high byte first. 0xEA60 is 60000, so decoding in full would take 10.8 billion
      // bytes.
      huge[i + 5] = 0xEA, huge[i + 6] = 0x60, huge[i + 7] = 0xEA, huge[i + 8] = 0x60;
      break;
    }
  const Bytes cases[] = {{}, {0xFF, 0xD8}, Bytes(100, 0x41), truncated, huge};
  for (const Bytes& c : cases) {
    // Cleared each round, so a message left by the previous case can't satisfy the check below.
    error.clear();
    EXPECT_FALSE(DecodeJpeg(c, error).has_value()) << c.size();
    EXPECT_FALSE(error.empty());
  }
  // Damage inside the picture data either fails or still gives a whole picture.
  const auto damaged = DecodeJpeg(flipped, error);
  if (damaged) {
    EXPECT_EQ(damaged->pixels.size(), 64u * 48 * 3);
  }
}

TEST(FrameRateLimiter, AtMostOneFramePerInterval) {
  FrameRateLimiter limiter(100ms);
  // Times are handed to the limiter, so the steps need no sleeping.
  const auto t0 = FrameRateLimiter::Clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds at;
    bool passes;
  } steps[] = {{0ms, true},    {1ms, false},   {99ms, false}, {100ms, true},
               {150ms, false}, {199ms, false}, {230ms, true}, {231ms, false}};
  // The limiter carries state from step to step, so the order matters. A refused frame doesn't
  // restart the interval: 99 ms is refused and 100 ms still passes. After that 199 ms is too
  // early, and 230 ms is 130 ms later and passes.
  for (const auto& s : steps) EXPECT_EQ(limiter.Allow(t0 + s.at), s.passes) << s.at.count();
}

// Joins two media objects by a loopback pair: what ann sends on toBob_ reaches bob, whose callback
// collects the decoded frames for the tests to count.
class VideoChannelTest : public ::testing::Test {
 protected:
  VideoChannelTest() {
    std::tie(toBob_, toAnn_) = testing::LoopbackChannel::Pair("bob", "ann");
    ann_ = std::make_unique<DataChannelMedia>(dir_.path() / "a",
                                              [](const std::string& p) { return p == "bob"; });
    bob_ = std::make_unique<DataChannelMedia>(dir_.path() / "b",
                                              [](const std::string& p) { return p == "ann"; });
    ann_->setupDataChannel("bob", toBob_);
    bob_->setupDataChannel("ann", toAnn_);
    bob_->OnRemoteVideoFrameFor("ann", [this](const RgbImage& img) {
      std::lock_guard lock(mu_);
      frames_.push_back(img);
      cv_.notify_all();
    });
  }
  // Both objects go before the members do. mu_, cv_ and frames_ are declared after bob_ and would
  // otherwise be destroyed first, while his callback still refers to them.
  ~VideoChannelTest() override {
    ann_.reset();
    bob_.reset();
  }
  std::size_t framesSeen() {
    // Drained before locking, because the frame callback takes mu_ as well.
    toBob_->Drain();
    std::lock_guard lock(mu_);
    return frames_.size();
  }

  test::TempDir dir_;
  std::shared_ptr<testing::LoopbackChannel> toBob_, toAnn_;
  std::unique_ptr<DataChannelMedia> ann_, bob_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RgbImage> frames_;
};

TEST_F(VideoChannelTest, FramesGoOnlyWhileVideoIsOnAndAtMostTenASecond) {
  const RgbImage picture = testPattern(320, 240);
  EXPECT_EQ(ann_->WriteVideoFrame("bob", picture), "");    // video off: nothing, no error
  EXPECT_EQ(ann_->WriteVideoFrame("carol", picture), "");  // no channel: nothing, no error
  EXPECT_EQ(framesSeen(), 0u);

  EXPECT_EQ(ann_->AddVideoTrack("carol"), "no peer connection for carol");
  ASSERT_EQ(ann_->AddVideoTrack("bob"), "");
  EXPECT_EQ(ann_->WriteVideoFrame("bob", picture), "");
  EXPECT_EQ(ann_->WriteVideoFrame("bob", picture), "");  // too soon after the first
  EXPECT_EQ(framesSeen(), 1u);
  // Longer than the 100 ms that ten frames a second allow between two frames.
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(ann_->WriteVideoFrame("bob", picture), "");
  EXPECT_EQ(framesSeen(), 2u);

  ann_->EnableVideo("bob", false);
  // Waits out the rate limit again, so only the switch can explain why the next frame doesn't
  // arrive.
  std::this_thread::sleep_for(110ms);
  EXPECT_EQ(ann_->WriteVideoFrame("bob", picture), "");
  EXPECT_EQ(framesSeen(), 2u);

  // Taken only now, since framesSeen() locks the same non-recursive mutex.
  std::lock_guard lock(mu_);
  EXPECT_EQ(frames_[0].width, 320);
  EXPECT_EQ(frames_[0].height, 240);
  EXPECT_LT(meanAbsDifference(picture, frames_[0]), 8.0);
}

TEST_F(VideoChannelTest, DamagedFrameIsDroppedAndLaterFramesStillShow) {
  std::string error;
  const Bytes good = EncodeVideoMessage(testPattern(160, 120), error);
  // The text after the newline is nine bytes long, as the header says, so the framing is right and
  // only the JPEG decoding can fail.
  const std::string broken = "VID{\"size\":9}\nnot a jpg";
  // Sent straight on the channel, past ann_ with her video switch and rate limit. An empty result
  // only means the channel took the message.
  ASSERT_EQ(toBob_->Send(Bytes(broken.begin(), broken.end())), "");
  EXPECT_EQ(framesSeen(), 0u);
  ASSERT_EQ(toBob_->Send(good), "");
  EXPECT_EQ(framesSeen(), 1u);
  // Removing the receiver stops delivery; removing it again changes nothing.
  bob_->OnRemoteVideoFrameFor("ann", {});
  bob_->OnRemoteVideoFrameFor("ann", {});
  ASSERT_EQ(toBob_->Send(good), "");
  EXPECT_EQ(framesSeen(), 1u);
}

}  // namespace
}  // namespace velto::webrtc
