// A yamux session against hand-written frames from the other end of a loopback socket: what it
// answers, and which peer mistakes end the session.
#include <gtest/gtest.h>

#include <set>

#include "mesh/io_thread.hpp"
#include "mesh/tcp_byte_stream.hpp"
#include "mesh/yamux_session.hpp"

namespace velto::p2p {
namespace {

Bytes Frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            std::size_t payload = 0) {
  auto h = YamuxHeader{type, flags, id, length}.Encode();
  Bytes out(h.begin(), h.end());
  out.resize(out.size() + payload, 0x61);
  return out;
}

struct Outcome {
  bool closed = false;
  std::vector<YamuxHeader> answers;  // frames the session wrote back
  std::size_t accepted = 0;          // streams handed to the accept handler
  ResourceUsage held;                // what the session's budget held once the input was in
  ResourceUsage afterIdle;           // the same once `idleWait` has passed
  bool consistent = true;            // the budget's books balanced at the end
  ResourceUsage atEnd;               // after the session and its streams are gone
};

struct Probe {
  ResourceLimits limits;
  std::chrono::milliseconds streamIdleTimeout{0};
  // The test peer reads nothing for this long (with a tiny receive buffer) before it reads.
  std::chrono::milliseconds stallReading{0};
  std::chrono::milliseconds idleWait{0};
};

// Our session is the listener (even ids) on one end; the test writes `input` as the dialer.
// Accepted streams are kept open and never read.
Outcome Feed(const Bytes& input, const Probe& probe = {}) {
  IoThread io;
  auto manager = ResourceManager::Create(probe.limits);
  return io.Run([&]() -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket peer(ex);
    if (probe.stallReading.count()) {
      peer.open(tcp::v4());
      peer.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket ours = co_await acceptor.async_accept(asio::use_awaitable);
    if (probe.stallReading.count()) ours.set_option(asio::socket_base::send_buffer_size(4096));
    auto session =
        YamuxSession::Create(ex, std::make_unique<TcpByteStream>(std::move(ours)), false);
    auto scope = manager->OpenConnection();
    scope->SetPeer(Bytes{1, 2, 3});
    session->SetScope(std::move(scope));
    session->SetStreamIdleTimeout(probe.streamIdleTimeout);
    auto outcome = std::make_shared<Outcome>();
    std::vector<std::shared_ptr<MuxedStream>> streams;
    session->Start(
        [&](std::shared_ptr<MuxedStream> s) {
          ++outcome->accepted;
          streams.push_back(std::move(s));
        },
        [outcome](const std::string&) { outcome->closed = true; });
    TcpByteStream raw(std::move(peer));
    co_await raw.Write(input);
    asio::steady_timer pause(ex);
    if (probe.stallReading.count() || probe.idleWait.count()) {
      pause.expires_after(std::max(probe.stallReading, std::chrono::milliseconds(200)));
      co_await pause.async_wait(asio::use_awaitable);
    }
    outcome->held = session->scope().usage();
    if (probe.idleWait.count()) {
      pause.expires_after(probe.idleWait);
      co_await pause.async_wait(asio::use_awaitable);
      outcome->afterIdle = session->scope().usage();
    }
    // Collect answers for a moment; a closed session ends the stream sooner.
    asio::steady_timer limit(ex, std::chrono::milliseconds(300));
    limit.async_wait([&](boost::system::error_code ec) {
      if (!ec) raw.Abort();
    });
    Bytes got;
    try {
      std::uint8_t buf[4096];
      while (std::size_t n = co_await raw.ReadSome(buf)) got.insert(got.end(), buf, buf + n);
    } catch (const P2PError&) {
    }
    limit.cancel();
    if (!probe.stallReading.count() && !probe.idleWait.count())
      outcome->held = session->scope().usage();
    for (std::size_t off = 0; off + kYamuxHeaderBytes <= got.size();) {
      auto h = *YamuxHeader::Decode(ByteView(got).subspan(off));
      outcome->answers.push_back(h);
      off += kYamuxHeaderBytes + (h.type == YamuxType::kData ? h.length : 0);
    }
    const bool closedBySession = outcome->closed;
    streams.clear();
    session->Close();
    session.reset();
    // Let the streams' and the session's last tasks run out.
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    outcome->atEnd = manager->system();
    outcome->consistent = manager->Consistent() && manager->Connections() == 0;
    outcome->closed = closedBySession;
    co_return *outcome;
  }());
}

TEST(YamuxSessionTest, AnswersPingsAndOpensAndEndsOnPeerMistakes) {
  struct Case {
    const char* what;
    Bytes input;
    bool closed;
    std::size_t accepted;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) Append(out, p);
    return out;
  };
  const std::vector<Case> cases{
      {"ping", Frame(YamuxType::kPing, yamux_flag::kSyn, 0, 77), false, 0},
      {"open with data", Frame(YamuxType::kData, yamux_flag::kSyn, 1, 5, 5), false, 1},
      {"a full window",
       Frame(YamuxType::kData, yamux_flag::kSyn, 1, kYamuxInitialWindow, kYamuxInitialWindow),
       false, 1},
      {"window overrun",
       cat({Frame(YamuxType::kData, yamux_flag::kSyn, 1, kYamuxInitialWindow, kYamuxInitialWindow),
            Frame(YamuxType::kData, 0, 1, 1, 1)}),
       true, 1},
      {"our parity", Frame(YamuxType::kWindowUpdate, yamux_flag::kSyn, 2, 0), true, 0},
      {"opened twice",
       cat({Frame(YamuxType::kWindowUpdate, yamux_flag::kSyn, 3, 0),
            Frame(YamuxType::kWindowUpdate, yamux_flag::kSyn, 3, 0)}),
       true, 1},
      {"version 1", Bytes{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, true, 0},
      {"ping on a stream", Frame(YamuxType::kPing, yamux_flag::kSyn, 5, 1), true, 0},
      {"data for an unknown stream", Frame(YamuxType::kData, 0, 9, 3, 3), false, 0},
      // 4 GiB announced in one header: drained as it comes, never allocated.
      {"4 GiB for a stream never opened", Frame(YamuxType::kData, 0, 11, 0xFFFFFFFF, 64 * 1024),
       false, 0},
  };
  for (const auto& c : cases) {
    Outcome o = Feed(c.input);
    EXPECT_EQ(o.closed, c.closed) << c.what;
    EXPECT_EQ(o.accepted, c.accepted) << c.what;
    if (std::string(c.what) == "ping") {
      ASSERT_FALSE(o.answers.empty());
      EXPECT_EQ(o.answers[0].type, YamuxType::kPing);
      EXPECT_EQ(o.answers[0].flags, yamux_flag::kAck);
      EXPECT_EQ(o.answers[0].length, 77u);
    }
    EXPECT_TRUE(o.consistent) << c.what;
    EXPECT_EQ(o.atEnd, ResourceUsage{}) << c.what;
    if (std::string(c.what).find("never opened") != std::string::npos) {
      ASSERT_FALSE(o.answers.empty()) << c.what;
      EXPECT_EQ(o.answers[0].flags, yamux_flag::kRst) << c.what;
      EXPECT_EQ(o.answers[0].streamId, 11u) << c.what;
    }
    if (c.accepted && !c.closed) {
      ASSERT_FALSE(o.answers.empty()) << c.what;
      EXPECT_EQ(o.answers[0].flags, yamux_flag::kAck) << c.what;
      EXPECT_EQ(o.answers[0].streamId, 1u) << c.what;
    }
  }
}

Bytes Repeat(const Bytes& one, std::size_t times) {
  Bytes out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) Append(out, one);
  return out;
}

// Pings whose answers the peer never reads: the replies stay within the connection's budget,
// and the peer is cut off once it is spent.
TEST(YamuxSessionLimits, UnreadPingRepliesCutThePeerOffWithinItsBudget) {
  Probe probe;
  probe.limits.connMemory = 64 * 1024;
  probe.stallReading = std::chrono::milliseconds(500);
  Outcome o = Feed(Repeat(Frame(YamuxType::kPing, yamux_flag::kSyn, 0, 1), 100000), probe);
  EXPECT_TRUE(o.closed);
  EXPECT_LE(o.held.memory, probe.limits.connMemory);
  EXPECT_TRUE(o.consistent);
  EXPECT_EQ(o.atEnd, ResourceUsage{});
}

// Streams that fill their windows and are never read: the streams beyond the allowance are
// refused, those whose data would pass the memory budget are reset, and idle ones go.
TEST(YamuxSessionLimits, FullWindowsOnManyStreamsStayWithinTheBudgetAndIdleOnesAreReset) {
  Probe probe;
  probe.limits.connInboundStreams = 8;
  probe.limits.connMemory = 1024 * 1024;
  probe.streamIdleTimeout = std::chrono::milliseconds(400);
  probe.idleWait = std::chrono::milliseconds(800);
  Bytes input;
  const std::uint32_t streams = 20;
  for (std::uint32_t i = 0; i < streams; ++i)
    Append(input, Frame(YamuxType::kData, yamux_flag::kSyn, 2 * i + 1, kYamuxInitialWindow,
                        kYamuxInitialWindow));
  Outcome o = Feed(input, probe);
  EXPECT_FALSE(o.closed);
  EXPECT_LE(o.held.memory, probe.limits.connMemory);
  EXPECT_LE(o.held.inboundStreams, 8u);
  std::set<std::uint32_t> reset;
  for (const auto& h : o.answers)
    if (h.flags & yamux_flag::kRst) reset.insert(h.streamId);
  // Only what fits in 1 MiB stays buffered (three full windows); the rest are reset at once,
  // those three once they have been idle.
  EXPECT_GE(o.held.memory, 3 * kYamuxInitialWindow);
  EXPECT_EQ(reset.size(), streams);
  EXPECT_EQ(o.afterIdle, ResourceUsage{});
  EXPECT_TRUE(o.consistent);
  EXPECT_EQ(o.atEnd, ResourceUsage{});
}

}  // namespace
}  // namespace velto::p2p
