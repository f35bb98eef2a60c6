/*
 * Exercises WsConnection against in-process servers on loopback, so framing, timeouts, TLS and
 * shutdown are tested over real sockets. A test typically scripts its server, dials it and checks
 * the strings that come back: WriteText returns an empty string on success, while ReadText returns
 * a WsRead carrying text, error and a timedOut flag. Frames are read either by blocking in
 * ReadText or through the callbacks given to StartReading, and the two are not mixed on one
 * connection. Time bounds are kept loose enough for slow machines but short enough to expose a
 * hang.
 */
#include "net/ws_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "http_test_server.hpp"
#include "test_pki.hpp"
#include "ws_test_server.hpp"

namespace velto::net {
namespace {

using namespace std::chrono_literals;
using nettest::After;
using nettest::TestFrame;
using nettest::WsScript;
using nettest::WsTestServer;
using Clock = std::chrono::steady_clock;

// A failed dial is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The result may therefore be null, and callers must assert on it before use.
std::shared_ptr<WsConnection> mustDial(const std::string& url, const WsOptions& options = {}) {
  auto dialled = WsConnection::Dial(url, 3s, options);
  EXPECT_TRUE(dialled.conn) << dialled.error;
  return dialled.conn;
}

TEST(WsConnection, EchoesTextFrames) {
  WsTestServer server;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = mustDial(server.url(host));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->Address(), server.url(host));
    // The empty string checks that an empty frame counts as a successful read, and the 200000-byte
    // one that large messages arrive whole. The UTF-8 literal is split before its "e" because that
    // letter is a hex digit and would otherwise be taken into the \x9f escape.
    for (const std::string& text :
         {std::string("hello"), std::string(), std::string("{\"type\":\"auth\"}"),
          std::string("Gr\xc3\xbc\xc3\x9f"
                      "e \xe2\x9c\x93"),
          std::string(200000, 'x')}) {
      ASSERT_EQ(conn->WriteText(text), "");
      WsRead r = conn->ReadText(5s);
      ASSERT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.text, text);
    }
    EXPECT_TRUE(conn->IsOpen());
  }
}

TEST(WsConnection, DialFailuresComeBackPromptlyWithAReason) {
  WsTestServer ws;
  nettest::HttpTestServer plainHttp({{"/ws", {200, "hello", {}, false}}});
  nettest::TestPki pki("DNS:localhost,IP:127.0.0.1");
  WsTestServer tlsServer({}, "/ws", pki.server());
  const std::string port = std::to_string(nettest::ClosedPort());
  struct Case {
    std::string url;
    std::string reason;
  };
  // The wss case sends a TLS greeting to the plain server and so fails in TLS. The ws case against
  // tlsServer is the reverse: the client uses no TLS, so its error comes from the upgrade.
  // Replacing the first four characters of the plain server's URL turns http into ws.
  const Case cases[] = {
      {"ws://127.0.0.1:" + port + "/ws", "connect 127.0.0.1:" + port},
      {"ws://127.0.0.1:" + std::to_string(ws.port()) + "/nope", "HTTP 404"},
      {plainHttp.url("/ws").replace(0, 4, "ws"), "HTTP 200"},
      {"wss://127.0.0.1:" + std::to_string(ws.port()) + "/ws", "TLS handshake failed"},
      {"ws://127.0.0.1:" + std::to_string(tlsServer.port()) + "/ws", "websocket handshake failed"},
      {"http://127.0.0.1/ws", "not a WebSocket URL"},
      {"ws://bad host/ws", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto start = Clock::now();
    auto dialled = WsConnection::Dial(c.url, 3s);
    // The bound is below the 3 s dial timeout, so a failure noticed only by running out of time
    // does not pass.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(dialled.conn);
    EXPECT_NE(dialled.error.find(c.reason), std::string::npos) << dialled.error;
  }
}

TEST(WsConnection, HandshakeTimeoutGivesUpOnASilentServer) {
  nettest::SilentListener silent;
  // With ws the wait is for the upgrade response, with wss for the TLS handshake. One timeout has
  // to cover both and give the same message.
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto start = Clock::now();
    auto dialled =
        WsConnection::Dial(scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/ws", 300ms);
    auto elapsed = Clock::now() - start;
    EXPECT_FALSE(dialled.conn);
    EXPECT_EQ(dialled.error, "handshake timed out after 300 ms");
    // The lower bound shows that the dial really waited; 50 ms of slack allows for timer
    // inaccuracy.
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2s);
  }
}

TEST(WsConnection, FramesUpToTheLimitPassAndABiggerOneFailsTheConnection) {
  constexpr std::size_t kLimit = 64 * 1024;
  // The limit is inclusive: the frame of 65536 bytes passes and the one of 65537 fails.
  WsTestServer server({{{std::string(kLimit, 'a')}, {std::string(kLimit + 1, 'b')}}});
  WsOptions options;
  options.maxFrameBytes = kLimit;
  auto conn = mustDial(server.url(), options);
  ASSERT_TRUE(conn);
  WsRead first = conn->ReadText(5s);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.text.size(), kLimit);
  WsRead second = conn->ReadText(5s);
  EXPECT_EQ(second.error, "frame exceeds the limit of 65536 bytes");
  EXPECT_FALSE(second.timedOut);
  EXPECT_FALSE(conn->IsOpen());
  // The failure sticks.
  EXPECT_EQ(conn->ReadText(5s).error, second.error);
  // Writes report the stored read error too, so a caller that only writes still learns why the
  // connection ended.
  EXPECT_EQ(conn->WriteText("x"), second.error);
}

TEST(WsConnection, BinaryFramesAreSkipped) {
  // The explicit length of 2 keeps the leading zero byte, which would otherwise end the string at
  // once. The first read must return "after", with no error or empty result for the binary frame.
  WsTestServer server({{{std::string("\x00\xff", 2), true}, {"after"}}});
  auto conn = mustDial(server.url());
  ASSERT_TRUE(conn);
  WsRead r = conn->ReadText(5s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.text, "after");
}

TEST(WsConnection, ServerGoingAwayEndsAPendingReadPromptly) {
  struct Case {
    After then;
    std::string error;
  };
  const Case cases[] = {
      {After::kClose, "connection closed by server (code 1000)"},
      {After::kDrop, "connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Nothing is sent first, and the 200 ms pause lets ReadText begin waiting before the server
    // goes away.
    WsTestServer server({{}, 200ms, c.then});
    auto conn = mustDial(server.url());
    ASSERT_TRUE(conn);
    auto start = Clock::now();
    // Without a time limit, only the loss of the connection can end this read.
    WsRead r = conn->ReadText();
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(conn->IsOpen());
    EXPECT_NE(conn->WriteText("late"), "");
  }
}

TEST(WsConnection, ReadTimeoutLeavesTheConnectionUsable) {
  WsTestServer server;
  auto conn = mustDial(server.url());
  ASSERT_TRUE(conn);
  // Giving up on a read must not cancel the connection or lose a later frame, which the echo below
  // confirms.
  WsRead idle = conn->ReadText(100ms);
  EXPECT_TRUE(idle.timedOut);
  EXPECT_FALSE(idle.ok());
  EXPECT_TRUE(conn->IsOpen());
  ASSERT_EQ(conn->WriteText("later"), "");
  WsRead r = conn->ReadText(5s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.text, "later");
}

TEST(WsConnection, CloseFromAnotherThreadUnblocksRead) {
  // A stalled server never reads, so it never answers a close frame, while an echoing one is
  // reading and can complete the close handshake. Close has to release the reader promptly in both
  // cases.
  for (After then : {After::kStall, After::kEcho}) {
    WsTestServer server({{}, 0ms, then});
    auto conn = mustDial(server.url());
    ASSERT_TRUE(conn);
    auto reader = std::async(std::launch::async, [&] { return conn->ReadText(); });
    // Still waiting after 100 ms means the read is blocked when Close is called.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    conn->Close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    // The text differs from the server-side endings, so a caller can tell its own Close from a
    // lost peer.
    EXPECT_EQ(reader.get().error, "connection closed");
    EXPECT_EQ(conn->WriteText("x"), "connection closed");
  }
}

TEST(WsConnection, ConcurrentWritersDeliverEveryFrameIntact) {
  WsTestServer server({{}, 0ms, After::kRecord});
  auto conn = mustDial(server.url());
  ASSERT_TRUE(conn);
  constexpr int kThreads = 8;
  constexpr int kFrames = 200;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        // A frame reads writer:index:padding. Writer 2 at index 6 sends "2:6:" and 982 letters c,
        // since 6 * 997 = 5982 and 5982 % 5000 = 982. Varying lengths and a letter per writer make
        // mixed-up bytes visible.
        std::string frame = std::to_string(t) + ":" + std::to_string(i) + ":" +
                            std::string((i * 997) % 5000, static_cast<char>('a' + t));
        if (!conn->WriteText(frame).empty()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  // A write can return before the server has read the frame, so joining the writers is not enough.
  ASSERT_TRUE(server.waitForReceived(kThreads * kFrames, 10s));
  // Every frame whole, and each writer's frames in the order it wrote them.
  std::map<int, int> next;
  for (const auto& frame : server.received()) {
    int t = std::stoi(frame.substr(0, frame.find(':')));
    std::string rest = frame.substr(frame.find(':') + 1);
    int i = std::stoi(rest.substr(0, rest.find(':')));
    std::string pad = rest.substr(rest.find(':') + 1);
    // A new map entry starts at 0, so each writer's indexes must run 0, 1, 2 and so on, while
    // frames of different writers may interleave freely.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(pad, std::string((i * 997) % 5000, static_cast<char>('a' + t)));
  }
}

TEST(WsConnection, SlowServerMakesAWriteFailInsteadOfHanging) {
  WsTestServer server({{}, 0ms, After::kStall});
  WsOptions options;
  options.writeTimeout = 300ms;
  auto conn = mustDial(server.url(), options);
  ASSERT_TRUE(conn);
  const std::string chunk(256 * 1024, 'z');
  std::string error;
  // Up to 1000 chunks of 256 KiB make 250 MiB, far more than loopback socket buffers normally
  // hold. Early writes may succeed into those buffers; once they are full a write must time out,
  // and its error ends the loop.
  for (int i = 0; i < 1000 && error.empty(); ++i) error = conn->WriteText(chunk);
  EXPECT_EQ(error, "write timed out after 300 ms");
  // A timed-out write may have sent part of a frame, so unlike a read timeout it ends the
  // connection.
  EXPECT_FALSE(conn->IsOpen());
}

TEST(WsConnection, StartReadingDeliversFramesInOrderAndLetsTheCallbackWrite) {
  WsScript script;
  for (int i = 0; i < 50; ++i) script.sendFirst.push_back({std::to_string(i)});
  script.then = After::kRecord;
  WsTestServer server(script);
  auto conn = mustDial(server.url());
  ASSERT_TRUE(conn);

  std::mutex mu;
  std::vector<std::string> frames;
  std::atomic<int> inCallback{0};
  std::atomic<bool> overlapped{false};
  std::promise<std::string> closed;
  conn->StartReading(
      [&](std::string frame) {
        // fetch_add returns the previous count, so anything but 0 means another callback was still
        // running.
        if (inCallback.fetch_add(1) != 0) overlapped = true;
        // Recorded before the ack goes out: the server seeing every ack means every frame is here.
        {
          std::lock_guard lock(mu);
          frames.push_back(frame);
        }
        // A reply from inside the callback must not wait on the reader.
        EXPECT_EQ(conn->WriteText("ack:" + frame), "");
        inCallback.fetch_sub(1);
      },
      [&](std::string error) { closed.set_value(error); });
  // Once StartReading owns the incoming frames, a direct read must fail and not take one from the
  // callback.
  EXPECT_FALSE(conn->ReadText(10ms).ok());

  ASSERT_TRUE(server.waitForReceived(50, 10s));
  EXPECT_FALSE(overlapped);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(frames.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(frames[i], std::to_string(i));
  }
  EXPECT_EQ(server.received().front(), "ack:0");
  conn->Close();
  // The promise keeps its value, so taking the future after Close works even if the callback has
  // already run.
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "connection closed");
}

TEST(WsConnection, StartReadingReportsTheServerClosingOnce) {
  WsTestServer server({{{"a"}, {"b"}}, 0ms, After::kClose});
  auto conn = mustDial(server.url());
  ASSERT_TRUE(conn);
  std::vector<std::string> frames;
  std::promise<std::string> closed;
  std::atomic<int> closeCalls{0};
  // The vector has no lock because the test reads it only after the closed future is ready.
  // Setting the promise orders the earlier pushes before that read, provided the close callback
  // comes after the last frame.
  conn->StartReading([&](std::string f) { frames.push_back(std::move(f)); },
                     [&](std::string error) {
                       // A second set_value would throw, so only the first call sets it and
                       // further calls are merely counted.
                       if (closeCalls.fetch_add(1) == 0) closed.set_value(error);
                     });
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "connection closed by server (code 1000)");
  EXPECT_EQ(frames, (std::vector<std::string>{"a", "b"}));
  conn->Close();
  // Leaves time for a wrong second report, since Close on an already closed connection must stay
  // quiet.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closeCalls, 1);
}

TEST(WsConnection, SecureDialVerifiesTheServerCertificate) {
  nettest::TestPki pki("DNS:localhost,IP:127.0.0.1");
  nettest::TestPki otherName("DNS:other.example");
  WsTestServer server({}, "/ws", pki.server());
  WsTestServer mismatched({}, "/ws", otherName.server());
  struct Case {
    std::string url;
    std::string caFile;
    std::string error;  // empty: must connect and echo
  };
  // Both CAs carry the same name but have different keys, so trusting otherName's CA for pki's
  // server must fail on the signature. The mismatched server is dialled with its own CA, which
  // makes the chain valid and leaves only the name check to fail, once for an IP address and once
  // for a host name.
  const Case cases[] = {
      {server.url("127.0.0.1"), pki.caFile(), ""},
      {server.url("localhost"), pki.caFile(), ""},
      {server.url("127.0.0.1"), "", "certificate verify failed"},
      {server.url("127.0.0.1"), otherName.caFile(), "TLS handshake failed"},
      {mismatched.url("127.0.0.1"), otherName.caFile(), "IP address mismatch"},
      {mismatched.url("localhost"), otherName.caFile(), "hostname mismatch"},
      {server.url("127.0.0.1"), "/nonexistent/ca.pem", "cannot load CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " CA " + c.caFile);
    WsOptions options;
    options.extraCaFile = c.caFile;
    auto dialled = WsConnection::Dial(c.url, 3s, options);
    if (!c.error.empty()) {
      EXPECT_FALSE(dialled.conn);
      // Only a part of the message is compared, because the full text holds further detail.
      EXPECT_NE(dialled.error.find(c.error), std::string::npos) << dialled.error;
      continue;
    }
    ASSERT_TRUE(dialled.conn) << dialled.error;
    ASSERT_EQ(dialled.conn->WriteText("secure"), "");
    EXPECT_EQ(dialled.conn->ReadText(5s).text, "secure");
  }
}

}  // namespace
}  // namespace velto::net
