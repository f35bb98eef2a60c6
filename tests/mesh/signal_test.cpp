// "/velto/signal/2.0.0" between two of our nodes over loopback: frames up to the limit and their
// replies, lengths refused from the prefix, and peers that go quiet on either side.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "mesh/deadline.hpp"
#include "mesh/signal_protocol.hpp"
#include "mesh/varint.hpp"
#include "poll.hpp"
#include "test_node.hpp"

namespace velto::p2p::testing {
namespace {

using namespace std::chrono_literals;

HostOptions WithIdle(std::chrono::milliseconds idle) {
  HostOptions o = TestNode::LoopbackOptions();
  o.negotiateTimeout = idle;
  return o;
}

// What a frame receiver saw.
struct Seen {
  std::mutex mu;
  std::vector<Bytes> payloads;
  std::vector<PeerId> from;
  std::size_t count() {
    std::lock_guard lock(mu);
    return payloads.size();
  }
};

void ServeFramesReplying(TestNode& node, std::shared_ptr<Seen> seen, std::size_t replySize) {
  node.io().Call([&] {
    ServeFrames(node.host(), [seen, replySize](Bytes payload, const PeerId& from) {
      std::lock_guard lock(seen->mu);
      seen->payloads.push_back(std::move(payload));
      seen->from.push_back(from);
      return Pattern(replySize);
    });
  });
}

enum class Outcome { kReset, kClosed, kStillOpen };

// Opens a v2 stream and writes `bytes` as they are (no framing of ours), half-closing when
// `close`; then reads until the receiver resets or closes, or `patience` runs out.
Task<Outcome> WriteRaw(Host& host, PeerId peer, Bytes bytes, bool close,
                       std::chrono::milliseconds patience) {
  const std::vector<std::string> protocols(1, kSignalProtocolV2);
  auto stream = co_await host.NewStream(peer, protocols);
  try {
    co_await stream->Write(bytes);
  } catch (const P2PError&) {
    co_return Outcome::kReset;  // refused before all of it was written
  }
  if (close) stream->CloseWrite();
  MuxedStream* raw = stream.get();
  Deadline deadline(host.executor(), patience, [raw] { raw->Reset(); });
  try {
    std::uint8_t buf[256];
    while (co_await stream->ReadSome(buf) > 0) {
    }
  } catch (const P2PError&) {
    co_return deadline.expired() ? Outcome::kStillOpen : Outcome::kReset;
  }
  co_return Outcome::kClosed;
}

Bytes Prefix(std::uint64_t len) {
  Bytes out;
  AppendUvarint(out, len);
  return out;
}

struct FrameNodes : ::testing::Test {
  TestNode a, b;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  void SetUp() override { a.Run(a.host().Dial(b.Addr())); }
};

TEST_F(FrameNodes, FramesUpToTheLimitAndTheirRepliesCross) {
  struct Case {
    std::size_t payload;
    std::size_t reply;
  };
  for (const Case c : {Case{1, 0}, Case{kSignalFrameLimit, kSignalReplyLimit}, Case{300, 1}}) {
    SCOPED_TRACE(c.payload);
    ServeFramesReplying(b, seen, c.reply);
    const std::size_t before = seen->count();
    const Bytes payload = Pattern(c.payload);
    const Bytes reply = a.Run(ExchangeFrame(a.host(), b.host().Id(), payload));
    EXPECT_EQ(reply, Pattern(c.reply));
    std::lock_guard lock(seen->mu);
    ASSERT_EQ(seen->payloads.size(), before + 1);
    EXPECT_EQ(seen->payloads.back(), payload);
    EXPECT_EQ(seen->from.back(), a.host().Id());
  }
}

TEST_F(FrameNodes, OversizedFramesAndRepliesAreRefused) {
  ServeFramesReplying(b, seen, 16);
  // The sender does not even open a stream for a frame it may not send.
  EXPECT_THROW(a.Run(ExchangeFrame(a.host(), b.host().Id(), Pattern(kSignalFrameLimit + 1))),
               P2PError);
  // A handler's reply over the limit reaches the opener as a refusal, never cut short.
  ServeFramesReplying(b, seen, kSignalReplyLimit + 1);
  try {
    a.Run(ExchangeFrame(a.host(), b.host().Id(), Pattern(10)));
    FAIL() << "an oversized reply was taken";
  } catch (const P2PError& e) {
    EXPECT_STREQ(e.what(), "receiver refused the message");
  }
}

// The receiver's idle time-out is far off, so a refusal that comes at once was decided from
// the length prefix alone, with nothing of the payload sent.
TEST_F(FrameNodes, LengthOverTheLimitIsRefusedFromThePrefix) {
  ServeFramesReplying(b, seen, 0);
  Bytes tooLong = Prefix(kSignalFrameLimit + 1);
  Bytes huge = Prefix(std::uint64_t{1} << 62);
  Bytes notMinimal{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  for (const Bytes& bytes : {tooLong, huge, notMinimal}) {
    SCOPED_TRACE(ToHex(bytes));
    EXPECT_EQ(a.Run(WriteRaw(a.host(), b.host().Id(), bytes, false, 5s)), Outcome::kReset);
  }
  // A frame that ends early is refused too; a whole one with nothing to say closes cleanly.
  Bytes cut = Prefix(100);
  Append(cut, Pattern(99));
  EXPECT_EQ(a.Run(WriteRaw(a.host(), b.host().Id(), cut, true, 5s)), Outcome::kReset);
  Bytes whole = Prefix(100);
  Append(whole, Pattern(100));
  EXPECT_EQ(a.Run(WriteRaw(a.host(), b.host().Id(), whole, true, 5s)), Outcome::kClosed);
  EXPECT_EQ(seen->count(), 1u);
}

// Streams that hold their slot: opened, the length sent, and then nothing.
Task<std::vector<std::shared_ptr<MuxedStream>>> OpenStalled(Host& host, PeerId peer,
                                                            std::size_t n) {
  std::vector<std::shared_ptr<MuxedStream>> out;
  const std::vector<std::string> protocols(1, kSignalProtocolV2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(co_await host.NewStream(peer, protocols));
    co_await out.back()->Write(Prefix(100));
  }
  co_return out;
}

TEST_F(FrameNodes, OnePeerGetsOnlyItsShareOfTheReceiver) {
  ServeFramesReplying(b, seen, 0);
  Bytes whole = Prefix(100);
  Append(whole, Pattern(100));
  auto stalled = a.Run(OpenStalled(a.host(), b.host().Id(), kSignalStreamsPerPeer));
  // One more from the same peer is refused at once; another peer still gets through.
  EXPECT_EQ(a.Run(WriteRaw(a.host(), b.host().Id(), whole, true, 5s)), Outcome::kReset);
  TestNode c;
  c.Run(c.host().Dial(b.Addr()));
  EXPECT_EQ(c.Run(WriteRaw(c.host(), b.host().Id(), whole, true, 5s)), Outcome::kClosed);
  // Once the stalled ones go, the peer has its share back.
  a.io().Call([&] {
    for (auto& s : stalled) s->Reset();
    stalled.clear();
  });
  EXPECT_TRUE(velto::testing::PollUntil(
      [&] { return a.Run(WriteRaw(a.host(), b.host().Id(), whole, true, 5s)) == Outcome::kClosed; },
      5s));
}

struct QuietNodes : ::testing::Test {
  // Short idle time-outs on both sides; the opener's patience is well beyond them.
  TestNode a{WithIdle(300ms)}, b{WithIdle(300ms)};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  void SetUp() override { a.Run(a.host().Dial(b.Addr())); }
};

TEST_F(QuietNodes, ReceiverDropsAnOpenerThatGoesQuiet) {
  ServeFramesReplying(b, seen, 0);
  Bytes half = Prefix(1000);
  Append(half, Pattern(500));
  for (const Bytes& bytes : {Bytes{}, Prefix(1000), half}) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(a.Run(WriteRaw(a.host(), b.host().Id(), bytes, false, 10s)), Outcome::kReset);
  }
  EXPECT_EQ(seen->count(), 0u);
}

TEST_F(QuietNodes, OpenerGivesUpOnAReceiverThatGoesQuiet) {
  // One receiver reads the frame and never answers nor closes; the other never reads at all,
  // so a large frame fills the stream's window and the opener's write stalls.
  std::atomic<int> opened{0};
  b.io().Call([&] {
    b.host().SetStreamHandler(
        kSignalProtocolV2, [&opened](std::shared_ptr<MuxedStream> s) -> Task<> {
          ++opened;
          std::uint8_t buf[4096];
          while (co_await s->ReadSome(buf) > 0) {
          }
          // Has it all, and stays silent.
          asio::steady_timer never(co_await asio::this_coro::executor, 30s);
          boost::system::error_code ec;
          co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        });
  });
  const std::string noAnswer = "no answer from " + b.host().Id().ToString();
  try {
    a.Run(ExchangeFrame(a.host(), b.host().Id(), Pattern(100)));
    FAIL() << "a silent receiver counted as an answer";
  } catch (const P2PError& e) {
    EXPECT_EQ(e.what(), noAnswer);
  }
  b.io().Call([&] {
    b.host().SetStreamHandler(
        kSignalProtocolV2, [&opened](std::shared_ptr<MuxedStream> s) -> Task<> {
          ++opened;
          asio::steady_timer never(co_await asio::this_coro::executor, 30s);
          boost::system::error_code ec;
          co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        });
  });
  try {
    a.Run(ExchangeFrame(a.host(), b.host().Id(), Pattern(kSignalFrameLimit)));
    FAIL() << "a receiver that never read counted as an answer";
  } catch (const P2PError& e) {
    EXPECT_EQ(e.what(), noAnswer);
  }
  EXPECT_EQ(opened.load(), 2);
}

}  // namespace
}  // namespace velto::p2p::testing
