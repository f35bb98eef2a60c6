// Files and video frames between two call managers over real WebRTC on loopback: a 5 MB file
// arrives intact in the receiver's Downloads, a session that ends mid-file leaves no file, and a
// 30 fps test camera reaches the peer at no more than ten frames a second.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>

#include "../../support/temp_dir.hpp"
#include "call_pair.hpp"
#include "media/webrtc/camera_capture.hpp"
#include "media/webrtc/data_channel_media.hpp"

using namespace std::chrono_literals;
using namespace velto::webrtc;
using namespace velto::webrtc::testing;
using velto::test::TempDir;

namespace {

std::string sha256(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One side's media, wired to its call manager the way the application wires it.
struct Side {
  Side(CallStack& calls, std::filesystem::path downloads)
      : media(std::move(downloads),
              [&calls](const std::string& p) { return calls.HasSession(p); }) {
    calls.SetOnDataChannel([this](const std::string& peer, std::shared_ptr<DataChannel> c) {
      media.setupDataChannel(peer, std::move(c));
    });
    media.SetOnTransfer([this](const TransferUpdate& u) {
      std::lock_guard lock(mu);
      updates.push_back(u);
      cv.notify_all();
    });
    media.SetOnFile([this](const ReceivedFile& f) {
      std::lock_guard lock(mu);
      files.push_back(f);
    });
  }
  std::optional<TransferUpdate> waitFinal(TransferDirection direction,
                                          std::chrono::seconds timeout = 30s) {
    std::unique_lock lock(mu);
    std::optional<TransferUpdate> found;
    cv.wait_for(lock, timeout, [&] {
      for (const auto& u : updates)
        if (u.direction == direction &&
            (u.state == TransferState::Finished || u.state == TransferState::Failed ||
             u.state == TransferState::Cancelled)) {
          found = u;
          return true;
        }
      return false;
    });
    return found;
  }
  bool sawRunning(TransferDirection direction) {
    std::lock_guard lock(mu);
    for (const auto& u : updates)
      if (u.direction == direction && u.state == TransferState::Running && u.doneBytes > 0)
        return true;
    return false;
  }

  DataChannelMedia media;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TransferUpdate> updates;
  std::vector<ReceivedFile> files;
};

class MediaOverWebrtc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    alice = std::make_unique<Side>(*pair.alice, dir.path() / "alice" / "Downloads");
    bob = std::make_unique<Side>(*pair.bob, dir.path() / "bob" / "Downloads");
    ASSERT_EQ(pair.Connect(SessionMedia::DataOnly), "");
    ASSERT_TRUE(pair.WaitConnected());
    ASSERT_TRUE(Eventually([&] { return bob->media.ChannelFor("alice") != nullptr; }, 5s));
  }
  void TearDown() override {
    alice->media.EndSession("bob");
    bob->media.EndSession("alice");
  }

  std::filesystem::path outgoing(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(dir.path() / "out");
    std::ofstream(dir.path() / "out" / name, std::ios::binary) << content;
    return dir.path() / "out" / name;
  }

  TempDir dir;
  CallPair pair;
  std::unique_ptr<Side> alice, bob;
};

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(11);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST_F(MediaOverWebrtc, FiveMegabyteFileArrivesIntact) {
  const std::string content = randomBytes(5 * 1024 * 1024 + 123);
  ASSERT_EQ(alice->media.SendFile("bob", outgoing("movie.bin", content)), "");
  const auto sent = alice->waitFinal(TransferDirection::Outgoing);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->state, TransferState::Finished) << sent->error;
  const auto got = bob->waitFinal(TransferDirection::Incoming);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->state, TransferState::Finished) << got->error;
  EXPECT_EQ(got->path, dir.path() / "bob" / "Downloads" / "movie.bin");
  EXPECT_EQ(sha256(readFile(got->path)), sha256(content));
  std::lock_guard lock(bob->mu);
  ASSERT_EQ(bob->files.size(), 1u);
  EXPECT_EQ(bob->files[0].announcedSize, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(bob->files[0].bytesReceived, static_cast<std::int64_t>(content.size()));
}

TEST_F(MediaOverWebrtc, SessionEndingMidFileLeavesNoFile) {
  ASSERT_EQ(alice->media.SendFile("bob", outgoing("big.bin", randomBytes(64 * 1024 * 1024))), "");
  ASSERT_TRUE(Eventually([&] { return bob->sawRunning(TransferDirection::Incoming); }, 10s));
  // Alice hangs up: her channel closes and bob's sees it.
  pair.alice->EndCall("bob");
  alice->media.EndSession("bob");
  const auto got = bob->waitFinal(TransferDirection::Incoming, 5s);
  if (!got) {  // the close did not reach bob's channel: his session ends as the call window would
    pair.bob->EndCall("alice");
    bob->media.EndSession("alice");
  }
  const auto final = bob->waitFinal(TransferDirection::Incoming, 5s);
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->state, TransferState::Failed);
  std::vector<std::filesystem::path> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "bob" / "Downloads"))
    left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(MediaOverWebrtc, TestCameraReachesThePeerAtMostTenFramesASecond) {
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  bob->media.OnRemoteVideoFrameFor("alice", [&](const RgbImage& f) {
    width = f.width;
    ++frames;
  });
  ASSERT_EQ(alice->media.AddVideoTrack("bob"), "");
  CameraCapture camera({"videotestsrc is-live=true pattern=ball", 640, 480});
  std::atomic<int> captured{0};
  camera.SetOnFrame([&](const RgbImage& f) {
    ++captured;
    alice->media.WriteVideoFrame("bob", f);
  });
  ASSERT_EQ(camera.Start(), "");
  std::this_thread::sleep_for(1500ms);
  camera.Stop();
  std::this_thread::sleep_for(200ms);
  bob->media.OnRemoteVideoFrameFor("alice", {});
  EXPECT_GE(captured.load(), 30);  // the camera ran at its own rate
  EXPECT_GE(frames.load(), 8);
  EXPECT_LE(frames.load(), 16);  // 1.5 s at one frame per 100 ms
  EXPECT_EQ(width.load(), 640);
}

}  // namespace
