// Files between two DataChannelMedia over an in-memory channel pair: what arrives, under which
// name, what a cut-off transfer leaves behind, and that sending waits for the channel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <vector>

#include "../../support/temp_dir.hpp"
#include "loopback_channel.hpp"
#include "media/webrtc/data_channel_framing.hpp"
#include "media/webrtc/data_channel_media.hpp"
#include "media/webrtc/transfer_text.hpp"

namespace velto::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackChannel;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listDir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects what one side reports, from whatever thread it comes.
class Recorder {
 public:
  void Clear() {
    std::lock_guard lock(mu_);
    updates_.clear();
    files_.clear();
  }
  void Update(const TransferUpdate& u) {
    std::lock_guard lock(mu_);
    updates_.push_back(u);
    cv_.notify_all();
  }
  void File(const ReceivedFile& f) {
    std::lock_guard lock(mu_);
    files_.push_back(f);
    cv_.notify_all();
  }
  // The final update of the transfer (Finished, Failed or Cancelled), waiting for it.
  std::optional<TransferUpdate> FinalOf(std::uint64_t id) {
    return waitUpdate([id](const TransferUpdate& u) { return u.id == id && final(u); });
  }
  // The first final update of an incoming transfer.
  std::optional<TransferUpdate> IncomingFinal(std::size_t index = 0) {
    std::unique_lock lock(mu_);
    std::optional<TransferUpdate> found;
    cv_.wait_for(lock, 10s, [&] {
      std::size_t seen = 0;
      for (const auto& u : updates_)
        if (u.direction == TransferDirection::Incoming && final(u) && seen++ == index) {
          found = u;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<ReceivedFile> Files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<TransferUpdate> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  static bool final(const TransferUpdate& u) {
    return u.state == TransferState::Finished || u.state == TransferState::Failed ||
           u.state == TransferState::Cancelled;
  }
  template <typename Pred>
  std::optional<TransferUpdate> waitUpdate(Pred pred) {
    std::unique_lock lock(mu_);
    std::optional<TransferUpdate> found;
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& u : updates_)
        if (pred(u)) {
          found = u;
          return true;
        }
      return false;
    });
    return found;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TransferUpdate> updates_;
  std::vector<ReceivedFile> files_;
};

// ann sends to bob. ann's end of the channel is "to bob"; bob's is "to ann".
class FileTransferTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(0us, {}); }
  void TearDown() override {
    ann_.reset();
    bob_.reset();
  }

  void connect(std::chrono::microseconds delay, FileSenderOptions options) {
    ann_.reset();
    bob_.reset();
    std::tie(toBob_, toAnn_) = LoopbackChannel::Pair("bob", "ann", delay);
    ann_ = std::make_unique<DataChannelMedia>(
        root_.path() / "ann" / "Downloads", [](const std::string&) { return true; }, options);
    bob_ = std::make_unique<DataChannelMedia>(
        downloads(), [](const std::string&) { return true; }, FileSenderOptions{}, bobLimits_);
    ann_->SetOnTransfer([this](const TransferUpdate& u) { annSaw_.Update(u); });
    bob_->SetOnTransfer([this](const TransferUpdate& u) { bobSaw_.Update(u); });
    bob_->SetOnFile([this](const ReceivedFile& f) { bobSaw_.File(f); });
    ann_->setupDataChannel("bob", toBob_);
    bob_->setupDataChannel("ann", toAnn_);
  }

  std::filesystem::path downloads() const { return root_.path() / "bob" / "Downloads"; }

  std::filesystem::path outgoing(const std::string& name, const std::string& content) {
    const auto dir = root_.path() / "outgoing";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }

  // ann sends the file and both ends finish.
  TransferUpdate sendAndWait(const std::filesystem::path& file) {
    std::uint64_t id = 0;
    EXPECT_EQ(ann_->SendFile("bob", file, &id), "");
    const auto sent = annSaw_.FinalOf(id);
    EXPECT_TRUE(sent && sent->state == TransferState::Finished) << (sent ? sent->error : "none");
    const auto received = bobSaw_.IncomingFinal(receivedSoFar_++);
    EXPECT_TRUE(received.has_value());
    return received.value_or(TransferUpdate{});
  }

  // Raw messages from ann's end, as a peer of any make could send them.
  void sendRaw(const Bytes& message) { ASSERT_EQ(toBob_->Send(message), ""); }
  void sendRawText(std::string_view text) { sendRaw(Bytes(text.begin(), text.end())); }

  // The real free space is read, but none is kept back, so a nearly full disk fails nothing.
  static FileReceiveLimits roomyLimits() {
    FileReceiveLimits limits;
    limits.keepFree = 0;
    return limits;
  }

  test::TempDir root_;
  FileReceiveLimits bobLimits_ = roomyLimits();
  std::shared_ptr<LoopbackChannel> toBob_, toAnn_;
  std::unique_ptr<DataChannelMedia> ann_, bob_;
  Recorder annSaw_, bobSaw_;
  std::size_t receivedSoFar_ = 0;
};

TEST_F(FileTransferTest, FilesArriveIntactInAFreshDownloadsFolder) {
  ASSERT_FALSE(std::filesystem::exists(downloads()));
  const std::size_t sizes[] = {0, 1, kFileChunkSize, kFileChunkSize + 1, 3 * kFileChunkSize + 77};
  for (const std::size_t size : sizes) {
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::string content = randomBytes(size, static_cast<unsigned>(size));
    const TransferUpdate got = sendAndWait(outgoing(name, content));
    ASSERT_EQ(got.state, TransferState::Finished) << size << ": " << got.error;
    EXPECT_EQ(got.path, downloads() / name);
    EXPECT_EQ(readFile(downloads() / name), content) << size;
    const ReceivedFile file = bobSaw_.Files().back();
    EXPECT_EQ(file.announcedName, name);
    EXPECT_EQ(file.announcedSize, static_cast<std::int64_t>(size));
    EXPECT_EQ(file.bytesReceived, static_cast<std::int64_t>(size));
    EXPECT_EQ(std::filesystem::status(file.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
  }
  // Only the finished files: no temporary file is left behind.
  EXPECT_EQ(listDir(downloads()).size(), std::size(sizes));
}

TEST_F(FileTransferTest, WireCarriesHeaderChunksAndEnd) {
  std::mutex mu;
  std::vector<std::string> seen;
  bob_->EndSession("ann");
  toAnn_->SetOnMessage([&](std::vector<std::uint8_t> m) {
    std::lock_guard lock(mu);
    seen.emplace_back(m.begin(), m.end());
  });
  const std::string content = randomBytes(kFileChunkSize + 1, 7);
  std::uint64_t id = 0;
  ASSERT_EQ(ann_->SendFile("bob", outgoing("two.bin", content), &id), "");
  ASSERT_EQ(annSaw_.FinalOf(id)->state, TransferState::Finished);
  toBob_->Drain();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "HDR{\"name\":\"two.bin\",\"size\":16385}\n");
  EXPECT_EQ(seen[1], "D" + content.substr(0, kFileChunkSize));
  EXPECT_EQ(seen[2], "D" + content.substr(kFileChunkSize));
  EXPECT_EQ(seen[3], "END");
}

TEST_F(FileTransferTest, SendingWaitsForTheChannelToDrain) {
  FileSenderOptions options;
  options.highWater = 128 * 1024;
  options.lowWater = 32 * 1024;
  connect(20us, options);
  const std::string content = randomBytes(4 * 1024 * 1024, 3);
  const TransferUpdate got = sendAndWait(outgoing("big.bin", content));
  ASSERT_EQ(got.state, TransferState::Finished) << got.error;
  EXPECT_EQ(readFile(got.path), content);
  // At most one message past the high-water mark is ever queued.
  EXPECT_LE(toBob_->PeakBuffered(), options.highWater + 1 + kFileChunkSize);
}

TEST_F(FileTransferTest, SameNameTwiceKeepsBoth) {
  std::filesystem::create_directories(downloads());
  std::ofstream(downloads() / "notes.txt") << "mine";
  const auto first = sendAndWait(outgoing("notes.txt", "one"));
  const auto second = sendAndWait(outgoing("notes.txt", "two"));
  EXPECT_EQ(first.path, downloads() / "notes (1).txt");
  EXPECT_EQ(second.path, downloads() / "notes (2).txt");
  EXPECT_EQ(readFile(downloads() / "notes.txt"), "mine");
  EXPECT_EQ(readFile(first.path), "one");
  EXPECT_EQ(readFile(second.path), "two");
}

TEST_F(FileTransferTest, HostileNamesStayInsideDownloads) {
  const char* names[] = {"../../outside.txt", "/tmp/abs.txt", "..", ".hidden", "a\nb\x01.txt"};
  const char* saved[] = {"outside.txt", "abs.txt", "received file", "hidden", "ab.txt"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    sendRaw(EncodeFileHeader(names[i], 2));
    sendRawText("Dhi");
    sendRawText("END");
    const auto got = bobSaw_.IncomingFinal(i);
    ASSERT_TRUE(got && got->state == TransferState::Finished) << names[i];
    EXPECT_EQ(got->path, downloads() / saved[i]) << names[i];
    EXPECT_EQ(readFile(got->path), "hi");
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "outside.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "bob" / "outside.txt"));
  EXPECT_EQ(listDir(downloads()).size(), std::size(names));
}

TEST_F(FileTransferTest, CutOffTransferLeavesNoFile) {
  sendRaw(EncodeFileHeader("half.bin", 100000));
  sendRawText("D" + randomBytes(kFileChunkSize, 1));
  toBob_->Drain();
  toBob_->Close();
  const auto got = bobSaw_.IncomingFinal();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, TransferState::Failed);
  EXPECT_FALSE(got->error.empty());
  EXPECT_TRUE(bobSaw_.Files().empty());
  EXPECT_TRUE(listDir(downloads()).empty());
}

TEST_F(FileTransferTest, EndingTheSessionDropsTheUnfinishedFile) {
  sendRaw(EncodeFileHeader("half.bin", 100000));
  sendRawText("Dabc");
  toBob_->Drain();
  bob_->EndSession("ann");
  const auto got = bobSaw_.IncomingFinal();
  ASSERT_TRUE(got && got->state == TransferState::Failed);
  EXPECT_TRUE(listDir(downloads()).empty());
}

TEST_F(FileTransferTest, ANewSessionDropsTheFileOfTheOldOne) {
  sendRaw(EncodeFileHeader("old.bin", 6));
  sendRawText("Dold");
  toBob_->Drain();
  // The peer calls again: a new channel, and chunks that belong to no header of it.
  auto [toBob2, toAnn2] = LoopbackChannel::Pair("bob", "ann");
  bob_->setupDataChannel("ann", toAnn2);
  ASSERT_EQ(toBob2->Send(AsBytes("Dnew")), "");
  ASSERT_EQ(toBob2->Send(AsBytes("END")), "");
  toBob2->Drain();
  const auto got = bobSaw_.IncomingFinal();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->state, TransferState::Failed);
  EXPECT_TRUE(bobSaw_.Files().empty());
  EXPECT_TRUE(listDir(downloads()).empty());
  bob_.reset();
}

TEST_F(FileTransferTest, SecondHeaderDropsTheFirstFile) {
  sendRaw(EncodeFileHeader("first.txt", 6));
  sendRawText("Dfirst");
  sendRaw(EncodeFileHeader("second.txt", 6));
  sendRawText("Dsecond");
  sendRawText("END");
  const auto first = bobSaw_.IncomingFinal(0);
  const auto second = bobSaw_.IncomingFinal(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->state, TransferState::Failed);
  EXPECT_EQ(second->state, TransferState::Finished);
  EXPECT_EQ(listDir(downloads()), std::vector<std::string>{"second.txt"});
  EXPECT_EQ(readFile(downloads() / "second.txt"), "second");
}

TEST_F(FileTransferTest, StrayChunksAndEndsAreIgnored) {
  sendRawText("Dstray");
  sendRawText("END");
  sendRawText("HDRnot json\n");
  sendRawText("Dstill stray");
  sendRawText("END");
  sendRaw(EncodeFileHeader("after.txt", 3));
  sendRawText("Dabc");
  sendRawText("END");
  const auto got = bobSaw_.IncomingFinal();
  ASSERT_TRUE(got && got->state == TransferState::Finished);
  const auto files = bobSaw_.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].announcedName, "after.txt");
  EXPECT_EQ(readFile(files[0].path), "abc");
}

// What a peer announces and what it then streams must agree, and the announcement must fit the
// limits; otherwise the row says why, and nothing stays in Downloads.
TEST_F(FileTransferTest, AnnouncementsAndStreamsThatDisagreeOrPassTheLimitsFailWithoutAFile) {
  const std::string chunk = "D" + randomBytes(kFileChunkSize, 2);
  struct Case {
    const char* name;
    std::function<void(FileReceiveLimits&)> limits;
    std::vector<std::string> messages;  // after the header
    std::int64_t size;                  // announced
    const char* reason;                 // the row says it, then that no file was saved
  };
  const Case cases[] = {
      {"over-long",
       {},
       {chunk, chunk, chunk, "END"},
       10,
       "more data arrived than the 10 B announced"},
      {"short at the end",
       {},
       {"Dabc", "END"},
       10,
       "the transfer ended after 3 B of the 10 B announced"},
      {"negative size", {}, {"Dabc", "END"}, -5, "the announced size (-5 bytes) is not valid"},
      {"absurd size",
       {},
       {"Dabc", "END"},
       std::int64_t{1} << 62,
       "the file is too large (4294967296.0 GB; files up to 16.0 GB are accepted)"},
      {"larger than the cap",
       [](FileReceiveLimits& l) { l.maxFileSize = 1000; },
       {"Dabc", "END"},
       1001,
       "the file is too large (1001 B; files up to 1000 B are accepted)"},
      {"no room on the disk",
       [](FileReceiveLimits& l) {
         l.keepFree = 1 << 20;
         l.freeSpace = [](const std::filesystem::path&) { return std::int64_t{3} << 20; };
       },
       {"Dabc", "END"},
       std::int64_t{5} << 20,
       "not enough free space in Downloads (5.0 MB needed, 3.0 MB free, 1.0 MB always left "
       "free)"},
      {"past the quota",
       [](FileReceiveLimits& l) { l.quotaBytes = 2; },
       {"Dabc", "END"},
       3,
       "files from ann are limited to 2 B a day (0 B received already, this one is 3 B)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bobLimits_ = roomyLimits();
    if (c.limits) c.limits(bobLimits_);
    bobSaw_.Clear();
    connect(0us, {});
    sendRaw(EncodeFileHeader("x.bin", c.size));
    for (const auto& m : c.messages) sendRawText(m);
    toBob_->Drain();
    const auto got = bobSaw_.IncomingFinal();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, TransferState::Failed);
    const TransferText row = DescribeTransfer(*got);
    EXPECT_EQ(row.title, "Could not receive x.bin");
    EXPECT_EQ(row.detail, std::string(c.reason) + "; no file was saved");
    EXPECT_FALSE(row.canOpen);
    EXPECT_TRUE(bobSaw_.Files().empty());
    EXPECT_TRUE(listDir(downloads()).empty()) << listDir(downloads()).front();
    // Nothing the peer sent after the failure starts or finishes anything.
    std::size_t finals = 0;
    for (const auto& u : bobSaw_.Updates())
      finals += u.state == TransferState::Failed || u.state == TransferState::Finished;
    EXPECT_EQ(finals, 1u);
  }
}

// Each failure is a row in the conversation: a friend cannot add them without end.
TEST_F(FileTransferTest, AFriendWhoseFilesKeepFailingIsNotHeardForAWhile) {
  bobLimits_ = roomyLimits();
  bobLimits_.maxFailures = 3;
  connect(0us, {});
  for (int i = 0; i < 50; ++i) sendRaw(EncodeFileHeader("bad.bin", -1));
  sendRaw(EncodeFileHeader("good.txt", 2));
  sendRawText("Dok");
  sendRawText("END");
  toBob_->Drain();
  const auto updates = bobSaw_.Updates();
  EXPECT_EQ(updates.size(), 3u);
  for (const auto& u : updates) EXPECT_EQ(u.state, TransferState::Failed);
  EXPECT_TRUE(bobSaw_.Files().empty());
  EXPECT_TRUE(listDir(downloads()).empty());
}

TEST_F(FileTransferTest, TheQuotaIsPerFriendAndCountsOnlyWhatArrived) {
  bobLimits_ = roomyLimits();
  bobLimits_.quotaBytes = 100;
  connect(0us, {});
  auto [toBobFromCarol, toCarol] = LoopbackChannel::Pair("bob", "carol");
  bob_->setupDataChannel("carol", toCarol);
  const std::string sixty = "D" + std::string(60, 'x');

  std::size_t index = 0;
  const auto next = [&] { return bobSaw_.IncomingFinal(index++).value_or(TransferUpdate{}); };
  sendRaw(EncodeFileHeader("one.bin", 60));
  sendRawText(sixty);
  sendRawText("END");
  EXPECT_EQ(next().state, TransferState::Finished);
  sendRaw(EncodeFileHeader("two.bin", 60));
  const auto refused = next();
  EXPECT_EQ(refused.state, TransferState::Failed);
  EXPECT_EQ(refused.error,
            "files from ann are limited to 100 B a day (60 B received already, this one is 60 B)");
  // carol has a quota of her own.
  ASSERT_EQ(toBobFromCarol->Send(EncodeFileHeader("carol.bin", 60)), "");
  ASSERT_EQ(toBobFromCarol->Send(AsBytes(sixty)), "");
  ASSERT_EQ(toBobFromCarol->Send(AsBytes("END")), "");
  toBobFromCarol->Drain();
  EXPECT_EQ(next().state, TransferState::Finished);
  // A file that stops short counts for what arrived of it, not for what it announced.
  sendRaw(EncodeFileHeader("short.bin", 40));
  sendRawText("D0123456789");
  sendRawText("END");
  EXPECT_EQ(next().state, TransferState::Failed);
  sendRaw(EncodeFileHeader("last.bin", 30));
  sendRawText("D" + std::string(30, 'y'));
  sendRawText("END");
  EXPECT_EQ(next().state, TransferState::Finished) << "60 + 10 + 30 fit in 100";
  EXPECT_EQ(listDir(downloads()), (std::vector<std::string>{"carol.bin", "last.bin", "one.bin"}));
}

TEST_F(FileTransferTest, DownloadsThatIsAFileFailsCleanly) {
  std::filesystem::create_directories(downloads().parent_path());
  std::ofstream(downloads()) << "not a folder";
  const auto got = sendAndWait(outgoing("x.txt", "data"));
  EXPECT_EQ(got.state, TransferState::Failed);
  EXPECT_TRUE(bobSaw_.Files().empty());
  EXPECT_EQ(readFile(downloads()), "not a folder");
}

TEST_F(FileTransferTest, SendingErrors) {
  EXPECT_EQ(ann_->SendFile("carol", outgoing("a.txt", "a")), "no open DataChannel to carol");
  std::uint64_t id = 0;
  ASSERT_EQ(ann_->SendFile("bob", root_.path() / "missing.txt", &id), "");
  const auto missing = annSaw_.FinalOf(id);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->state, TransferState::Failed);
  EXPECT_NE(missing->error.find("missing.txt"), std::string::npos) << missing->error;
}

TEST_F(FileTransferTest, CancelStopsSendingAndTheReceiverKeepsNoFile) {
  FileSenderOptions options;
  options.highWater = 64 * 1024;
  options.lowWater = 16 * 1024;
  connect(200us, options);
  std::uint64_t id = 0;
  ASSERT_EQ(ann_->SendFile("bob", outgoing("big.bin", randomBytes(8 * 1024 * 1024, 5)), &id), "");
  // Cancel once it has started.
  for (int i = 0; i < 1000; ++i) {
    const auto u = annSaw_.Updates();
    if (std::any_of(u.begin(), u.end(),
                    [](const TransferUpdate& x) { return x.state == TransferState::Running; }))
      break;
    std::this_thread::sleep_for(1ms);
  }
  ann_->CancelTransfer(id);
  const auto sent = annSaw_.FinalOf(id);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->state, TransferState::Cancelled);
  toBob_->Drain();
  EXPECT_TRUE(bobSaw_.Files().empty());
  // The peer's unfinished file goes when the session does.
  bob_->EndSession("ann");
  EXPECT_TRUE(listDir(downloads()).empty());
}

TEST_F(FileTransferTest, ProgressReportsRunningThenFinishedWithTheRate) {
  const std::string content = randomBytes(256 * 1024, 9);
  const auto got = sendAndWait(outgoing("p.bin", content));
  ASSERT_EQ(got.state, TransferState::Finished);
  EXPECT_EQ(got.doneBytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(got.totalBytes, static_cast<std::int64_t>(content.size()));
  EXPECT_GT(got.bytesPerSecond, 0);
  const auto updates = annSaw_.Updates();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.front().state, TransferState::Queued);
  EXPECT_EQ(updates.back().state, TransferState::Finished);
  for (const auto& u : updates) EXPECT_LE(u.doneBytes, u.totalBytes);
}

}  // namespace
}  // namespace velto::webrtc
