// A yamux session against hand-written frames from the other end of a loopback socket: what it
// answers, and which peer mistakes end the session.
#include <gtest/gtest.h>

#include "chat/p2p/io_thread.hpp"
#include "chat/p2p/tcp_byte_stream.hpp"
#include "chat/p2p/yamux_session.hpp"

namespace velto::p2p {
namespace {

// `length` and `payload` are separate because only data frames have a body. A ping puts its value
// in `length` and is followed by nothing, so the default of 0 suits it; a data frame must pass the
// same number twice.
Bytes Frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            std::size_t payload = 0) {
  auto h = YamuxHeader{type, flags, id, length}.Encode();
  Bytes out(h.begin(), h.end());
  out.resize(out.size() + payload, 0x61);
  return out;
}

struct Outcome {
  // Set by the session's close callback whatever the reason; the reason text is dropped.
  bool closed = false;
  std::vector<YamuxHeader> answers;  // frames the session wrote back
  std::size_t accepted = 0;          // streams handed to the accept handler
};

// Our session is the listener (even ids) on one end; the test writes `input` as the dialer.
Outcome Feed(const Bytes& input) {
  IoThread io;
  return io.Run([&]() -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket peer(ex);
    // The connect can finish before anything accepts, as the system completes it in the listen
    // backlog. That is why connecting and then accepting in one coroutine doesn't block.
    co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto session = YamuxSession::Create(
        ex, std::make_unique<TcpByteStream>(co_await acceptor.async_accept(asio::use_awaitable)),
        false);
    auto outcome = std::make_shared<Outcome>();
    // Accepted streams are held until the answers are in, so that they outlive the handler call.
    std::vector<std::shared_ptr<MuxedStream>> streams;
    session->Start(
        [&](std::shared_ptr<MuxedStream> s) {
          ++outcome->accepted;
          streams.push_back(std::move(s));
        },
        [outcome](const std::string&) { outcome->closed = true; });
    TcpByteStream raw(std::move(peer));
    co_await raw.Write(input);
    // Collect answers for a moment; a closed session ends the stream sooner.
    asio::steady_timer limit(ex, std::chrono::milliseconds(300));
    // A cancelled timer also runs this handler, with `ec` set; only a real timeout aborts the
    // socket, which ends the pending read below.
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
    // Steps from header to header. Only data frames are followed by `length` bytes; a ping answer
    // with length 77 is still just 12 bytes long, and adding 77 would skip later frames. A partial
    // header at the end is left out.
    for (std::size_t off = 0; off + kYamuxHeaderBytes <= got.size();) {
      auto h = *YamuxHeader::Decode(ByteView(got).subspan(off));
      outcome->answers.push_back(h);
      off += kYamuxHeaderBytes + (h.type == YamuxType::kData ? h.length : 0);
    }
    streams.clear();
    session->Close();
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
  // The session is the listener, so the peer must open odd ids, and id 2 ends it. `Feed` never
  // reads from an accepted stream, so no window is given back: exactly `kYamuxInitialWindow` bytes
  // fit, and one more is an overrun. `accepted` stays 1 in that case because the first frame was
  // valid. Data for an unknown stream is tolerated.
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
  };
  for (const auto& c : cases) {
    Outcome o = Feed(c.input);
    EXPECT_EQ(o.closed, c.closed) << c.what;
    EXPECT_EQ(o.accepted, c.accepted) << c.what;
    if (std::string(c.what) == "ping") {
      ASSERT_FALSE(o.answers.empty());
      EXPECT_EQ(o.answers[0].type, YamuxType::kPing);
      EXPECT_EQ(o.answers[0].flags, yamux_flag::kAck);
      // The ping's value comes back unchanged in the length field.
      EXPECT_EQ(o.answers[0].length, 77u);
    }
    // Both cases that get here open stream 1, and the first frame sent back must acknowledge it.
    if (c.accepted && !c.closed) {
      ASSERT_FALSE(o.answers.empty()) << c.what;
      EXPECT_EQ(o.answers[0].flags, yamux_flag::kAck) << c.what;
      EXPECT_EQ(o.answers[0].streamId, 1u) << c.what;
    }
  }
}

}  // namespace
}  // namespace velto::p2p
