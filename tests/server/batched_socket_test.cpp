// The gathering socket under the WebSocket layer, with frames appended from two io threads at
// once: the owner's and another one's, as when sender and recipient live on different threads.
#include "server/wire/batched_socket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velto::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An io thread as the server runs one: its own context, bound for appends.
class IoThread {
 public:
  // The work guard keeps run() from returning while nothing is posted. The thread starts in the
  // body, when the context and the guard already exist.
  IoThread() : work_(ioc_.get_executor()) {
    thread_ = std::thread([this] {
      // Called on the new thread itself and before run(), so no handler can append on a thread
      // that is not yet bound.
      BatchedSocket::BindThread(ioc_.get_executor());
      ioc_.run();
      BatchedSocket::ForgetRound();
    });
  }
  // stop() makes run() return without waiting for handlers still queued, and the join comes before
  // the context is destroyed.
  ~IoThread() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context& ioc() { return ioc_; }
  // Runs f there and waits for it.
  template <class F>
  auto Run(F f) {
    // The packaged task carries the result, or an exception, back to the caller. It is posted by
    // reference and lives on the caller's stack, which get() holds in place until there is a
    // result. Calling Run from this same io thread would block forever, as the thread would wait
    // for itself.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(ioc_, [&task] { task(); });
    return result.get();
  }

 private:
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class BatchedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(peerIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    BatchedSocket::Socket accepted(owner_.ioc().get_executor());
    // Connecting before accept works on a single thread, because the kernel completes the
    // handshake in the listen backlog.
    peer_.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
    // The socket uses the owner's executor and is also built on the owner's thread.
    socket_ = owner_.Run([&] { return std::make_shared<BatchedSocket>(std::move(accepted)); });
  }
  void TearDown() override {
    // Failing the socket here lets waiting frames report while outcomes_ and mu_ still exist; both
    // are destroyed before the io threads are joined.
    owner_.Run([&] {
      socket_->Fail();
      socket_.reset();
      return 0;
    });
  }

  // Appends `frame` on the given thread; the outcome lands in `outcomes[frame]`.
  BatchedSocket::Appended AppendOn(IoThread& t, const std::string& frame,
                                   std::size_t maxPending = 1 << 30) {
    return t.Run([&] {
      // The callbacks copy the frame, since they may run long after AppendOn has returned.
      BatchedSocket::Written written = [this, frame](bool ok) {
        record(frame, ok ? "written" : "failed");
      };
      BatchedSocket::Unsent unsent = [this, frame](std::string back) {
        record(frame, back == frame ? "handed back" : "handed back wrong bytes");
      };
      return socket_->Append({}, frame, written, unsent, maxPending);
    });
  }

  std::string ReadAll(std::size_t n) {
    // Blocks until exactly n bytes have come, so callers must know the count beforehand.
    std::string got(n, '\0');
    asio::read(peer_, asio::buffer(got));
    return got;
  }

  // Outcomes are collected in a list, so a frame that is told twice shows two entries instead of
  // overwriting the first. Either io thread may call this, hence the lock.
  void record(const std::string& frame, const char* what) {
    std::lock_guard lock(mu_);
    outcomes_[frame].push_back(what);
  }
  std::map<std::string, std::vector<std::string>> Outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

  IoThread owner_, other_;
  asio::io_context peerIo_;
  tcp::socket peer_{peerIo_};
  std::shared_ptr<BatchedSocket> socket_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> outcomes_;
};

TEST_F(BatchedSocketTest, FramesFromTwoThreadsArriveWholeInTheirOrderAndEachIsToldOnce) {
  const int n = 2000;
  auto appendMany = [&](IoThread& t, char tag) {
    for (int i = 0; i < n; ++i)
      asio::post(t.ioc(), [this, tag, i] {
        std::string frame = std::string(1, tag) + std::to_string(i) + "\n";
        BatchedSocket::Written written = [this, frame](bool ok) {
          record(frame, ok ? "written" : "failed");
        };
        BatchedSocket::Unsent none;
        socket_->Append({}, frame, written, none, 1 << 30);
      });
  };
  appendMany(owner_, 'o');
  appendMany(other_, 'x');
  std::size_t bytes = 0;
  // A frame is a tag, its digits and a newline: "o17\n" has 4 bytes. The factor 2 counts both
  // threads, which makes 21780 bytes for 2000 frames each.
  for (int i = 0; i < n; ++i) bytes += 2 * (std::to_string(i).size() + 2);
  std::string got = ReadAll(bytes);

  // Holds the number expected next for each tag. The two threads may interleave freely, so o0 x0
  // o1 passes, but o1 before o0 fails, and so does a frame torn by another.
  std::map<char, int> next{{'o', 0}, {'x', 0}};
  std::size_t at = 0;
  while (at < got.size()) {
    auto end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    char tag = got[at];
    ASSERT_TRUE(tag == 'o' || tag == 'x') << got.substr(at, end - at);
    EXPECT_EQ(got.substr(at + 1, end - at - 1), std::to_string(next[tag]++));
    at = end + 1;
  }
  EXPECT_EQ(next['o'], n);
  EXPECT_EQ(next['x'], n);
  // Told on whichever thread wrote the bytes, once each.
  for (int tries = 0; Outcomes().size() < 2u * n && tries < 200; ++tries)
    std::this_thread::sleep_for(10ms);
  // The peer can have the bytes before the writer's callback has run, so the loop above allows up
  // to 200 * 10ms = 2s for the last ones.
  auto outcomes = Outcomes();
  ASSERT_EQ(outcomes.size(), 2u * n);
  for (const auto& [frame, told] : outcomes)
    EXPECT_EQ(told, std::vector<std::string>{"written"}) << frame;
}

TEST_F(BatchedSocketTest, AReaderTooFarBehindIsRefusedAndWhatWaitsComesBackInOrder) {
  // The peer reads nothing: the kernel's buffers fill, then the bound is reached.
  std::string filler(16 * 1024, 'f');
  std::vector<std::string> frames;
  BatchedSocket::Appended last = BatchedSocket::Appended::kQueued;
  // The count is only a backstop of about 31 MiB; the loop is meant to end at the first append
  // that is not queued.
  for (int i = 0; i < 2000 && last == BatchedSocket::Appended::kQueued; ++i) {
    frames.push_back(std::to_string(i) + ":" + filler);
    // The bound of 256 KiB is about the size of 16 of these frames.
    last = AppendOn(other_, frames.back(), 256 * 1024);
  }
  ASSERT_EQ(last, BatchedSocket::Appended::kTooMuch);
  frames.pop_back();  // refused: its callbacks stay with the caller
  other_.Run([&] {
    socket_->Fail();
    return 0;
  });
  // Read without waiting: by the time Fail returns, each accepted frame must have had its
  // callback, although Fail ran on a thread that does not own the socket.
  auto outcomes = Outcomes();
  ASSERT_EQ(outcomes.size(), frames.size());
  // Written ones first, then the handed-back rest; nothing both, nothing twice.
  bool handingBack = false;
  for (const auto& f : frames) {
    const auto& told = outcomes[f];
    ASSERT_EQ(told.size(), 1u) << f.substr(0, 8);
    // The flag never turns back, so written, handed back, written fails at the third frame: a gap
    // in what the peer received.
    if (told[0] == "handed back") handingBack = true;
    EXPECT_EQ(told[0], handingBack ? "handed back" : "written") << f.substr(0, 8);
  }
  // Without this check the loop would also pass if everything had been written and nothing handed
  // back.
  EXPECT_TRUE(handingBack);
  // And later frames are refused.
  EXPECT_EQ(AppendOn(other_, "late"), BatchedSocket::Appended::kRefused);
}

TEST_F(BatchedSocketTest, AfterTheCloseFlushNoThreadWritesAnyMore) {
  ASSERT_EQ(AppendOn(other_, "before\n"), BatchedSocket::Appended::kQueued);
  std::promise<void> flushed;
  owner_.Run([&] {
    // Runs on the owner while the frame came from the other thread; that frame must still go out
    // before the callback.
    socket_->CloseAfterFlush([&] { flushed.set_value(); });
    return 0;
  });
  // The time limit turns a callback that never comes into a failure instead of a hang.
  ASSERT_EQ(flushed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ReadAll(7), "before\n");
  EXPECT_EQ(AppendOn(other_, "after\n"), BatchedSocket::Appended::kRefused);
  EXPECT_EQ(AppendOn(owner_, "after\n"), BatchedSocket::Appended::kRefused);
}

TEST_F(BatchedSocketTest, StoppedFramesAreRefusedFromEveryThread) {
  owner_.Run([&] {
    socket_->StopFrames();
    return 0;
  });
  EXPECT_EQ(AppendOn(other_, "x"), BatchedSocket::Appended::kRefused);
  EXPECT_EQ(AppendOn(owner_, "x"), BatchedSocket::Appended::kRefused);
  // A refused frame triggers neither callback; it stays with the caller.
  EXPECT_TRUE(Outcomes().empty());
}

// Lines read in place, the way a connection parses frames: whole lines are taken where they lie,
// a partial one waits for more bytes. Runs on the socket's owner.
struct LineReader : std::enable_shared_from_this<LineReader> {
  explicit LineReader(std::shared_ptr<BatchedSocket> s) : socket(std::move(s)) {}
  // Takes whole lines until none is left, then asks for more. kLater means the handler will call
  // Pump again, so the loop ends; after another result the input is looked at again at once.
  void Pump() {
    for (;;) {
      std::string_view in = socket->Input();
      auto end = in.find('\n');
      if (end != std::string_view::npos) {
        // Copied into a string before Consume, because the view points into the socket's input.
        lines.emplace_back(in.substr(0, end));
        socket->Consume(end + 1);
        continue;
      }
      // The handler holds a shared pointer, so the reader lives until the read completes; the
      // reader must therefore be owned by a shared_ptr. An error ends the pumping.
      auto more = socket->ReadMore([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->Pump();
      });
      if (more == BatchedSocket::ReadResult::kLater) return;
    }
  }
  std::shared_ptr<BatchedSocket> socket;
  std::vector<std::string> lines;
};

TEST_F(BatchedSocketTest, InputKeptForMoreBytesSurvivesAnotherConnectionsRead) {
  // A second connection on the same thread: its reads go through the same shared buffer.
  tcp::acceptor acceptor(peerIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer2(peerIo_);
  BatchedSocket::Socket accepted(owner_.ioc().get_executor());
  peer2.connect(acceptor.local_endpoint());
  acceptor.accept(accepted);
  auto second = owner_.Run([&] { return std::make_shared<BatchedSocket>(std::move(accepted)); });
  auto a = std::make_shared<LineReader>(socket_);
  auto b = std::make_shared<LineReader>(second);
  owner_.Run([&] {
    a->Pump();
    b->Pump();
    return 0;
  });
  // Each write ends inside a line, and the other connection reads between the halves.
  const std::vector<std::pair<tcp::socket*, std::string>> writes = {{&peer_, "a1\na2 first half "},
                                                                    {&peer2, "b1\nb2 first half "},
                                                                    {&peer_, "second half\na3 "},
                                                                    {&peer2, "second half\nb3 "},
                                                                    {&peer_, "end\n"},
                                                                    {&peer2, "end\n"}};
  // After the first write, reader a takes "a1" and leaves "a2 first half " unconsumed. Reader b
  // then reads on the same thread, and a's rest must still be intact when "second half\n" arrives.
  // The pause lets each piece be read before the next is sent.
  for (const auto& [peer, bytes] : writes) {
    asio::write(*peer, asio::buffer(bytes));
    std::this_thread::sleep_for(20ms);
  }
  // Copied on the owner's thread, where Pump appends to the lists.
  auto lines = [&](LineReader& r) { return owner_.Run([&] { return r.lines; }); };
  for (int i = 0; i < 250 && (lines(*a).size() < 3 || lines(*b).size() < 3); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines(*a), (std::vector<std::string>{"a1", "a2 first half second half", "a3 end"}));
  EXPECT_EQ(lines(*b), (std::vector<std::string>{"b1", "b2 first half second half", "b3 end"}));
  owner_.Run([&] {
    second->Fail();
    // A waiting read's handler holds its reader, and the reader holds the socket; cancelling ends
    // those reads so that they do not keep each other alive.
    second->cancel();
    socket_->cancel();
    return 0;
  });
}

}  // namespace
}  // namespace velto::server
