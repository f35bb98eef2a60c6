#pragma once
// The plain-TCP layer under a WebSocket connection, built for many busy connections on few
// threads: it reads whatever the socket holds in one call, and it gathers everything written
// during a round of an io thread into one write per connection. During the upgrade it hands
// input out as the WebSocket layer asks; after it, the connection parses frames where they lie
// (Input, Consume, ReadMore). A sender's burst of frames is then one recv, and the frames
// relayed to one recipient during that burst go out in one send, instead of a system call per
// frame.
//
// Frames may be appended from any io thread (one bound with BindThread), not only the owner's:
// a frame relayed between two connections on different threads is written by the sender's
// thread at the end of its round, with no hand-over to the recipient's thread and no wake-up
// of it. Only a write the kernel does not take at once goes to the owner to wait for.
//
// Threading: reading, the connection's own control frames, closing and teardown belong to the
// owning io thread. Append, Fail and StopFrames are safe from any io thread; the output is
// guarded by one lock per connection, held while the bytes are handed to the kernel, so the
// descriptor is never closed while another thread writes to it.
//
// An idle connection holds no buffer: input left over and output waiting are allocated only
// while there is some.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio/asio.hpp"

namespace velto::server {

class BatchedSocket {
 public:
  // The io context's own executor, not the type-erased one: every handler the WebSocket layer
  // wraps would otherwise copy and destroy a polymorphic executor.
  using executor_type = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<velto::net::tcp, executor_type>;
  using Written = std::function<void(bool)>;
  using Unsent = std::function<void(std::string frame)>;

  explicit BatchedSocket(Socket socket) : state_(std::make_shared<State>(std::move(socket))) {
    boost::system::error_code ignored;
    state_->socket.non_blocking(true, ignored);
  }

  executor_type get_executor() { return state_->owner; }
  Socket& socket() { return state_->socket; }
  void cancel() {
    boost::system::error_code ignored;
    state_->socket.cancel(ignored);
  }

  // Marks the calling thread as an io thread running `ex`: frames appended from it are written
  // at the end of its own round.
  static void BindThread(executor_type ex) { threadRound().ex.emplace(ex); }
  static bool OnIoThread() { return threadRound().ex.has_value(); }

  enum class Appended {
    kQueued,   // written with this round, `written` or `unsent` told later
    kRefused,  // the connection is closing or broken; the callbacks were left to the caller
    kTooMuch,  // more than `maxPending` bytes would wait; nothing was appended
  };

  // Bytes of one whole frame, written with everything else gathered this round; `written` runs
  // once the bytes are with the kernel (true) or when they never will be (false). With
  // `unsent`, a payload that is never written is handed back to it instead. The callbacks are
  // taken only when the frame is queued, and may run on any io thread.
  Appended Append(std::string_view header, std::string_view payload, Written& written,
                  Unsent& unsent, std::size_t maxPending, std::size_t* pending = nullptr) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (s.failed || s.stopped) return Appended::kRefused;
    std::size_t waiting = s.out.size() + s.flushing.size() + header.size() + payload.size();
    if (pending) *pending = waiting;
    if (waiting > maxPending) return Appended::kTooMuch;
    s.out.append(header);
    s.out.append(payload);
    if (written || unsent)
      s.waiters.push_back({s.appended + s.flushing.size() + s.out.size(), payload.size(),
                           std::move(written), std::move(unsent)});
    schedule(state_);
    return Appended::kQueued;
  }

  // Later frames are refused; the WebSocket layer's own (the close frame) still go out.
  void StopFrames() {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }

  // Gives up on everything not yet written: each waiter hears false now, in the order of the
  // frames, and whatever is appended later is refused.
  void Fail() {
    State& s = *state_;
    std::vector<Done> done;
    std::vector<std::unique_ptr<AnyTask>> tasks;
    {
      std::lock_guard lock(s.mu);
      if (s.failed) return;
      s.failed = true;
      s.error = boost::asio::error::operation_aborted;
      for (auto& w : std::exchange(s.waiters, {})) done.push_back(settle(s, std::move(w), false));
      s.out = {};
      if (!s.writing) tasks = std::exchange(s.afterFlush, {});
    }
    for (auto& d : done) d.Tell();
    runOnOwner(state_, std::move(tasks));
  }

  // For an io thread whose loop has stopped: lets go of the connections still waiting for a
  // round that will not come. Each is released on its own thread's context, whose reactor it
  // belongs to.
  static void ForgetRound() {
    Round& r = threadRound();
    for (auto& s : std::exchange(r.due, {})) releaseOnOwner(std::move(s));
    r.posted = false;
    r.deferrals = 0;
  }

  // Whether anything arrived from the peer since the last call.
  bool TakeActivity() { return std::exchange(state_->active, false); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) { read(std::move(h), b, false); }, handler,
        buffers);
  }

  // Takes everything at once: the bytes join this round's write.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          std::size_t n = 0;
          boost::system::error_code ec;
          {
            std::lock_guard lock(state_->mu);
            for (auto it = boost::asio::buffer_sequence_begin(b);
                 it != boost::asio::buffer_sequence_end(b) && !ec; ++it) {
              boost::asio::const_buffer piece(*it);
              ec = appendLocked(
                  std::string_view(static_cast<const char*>(piece.data()), piece.size()));
              if (!ec) n += piece.size();
            }
          }
          post([h = std::move(h), ec, n]() mutable { h(ec, n); });
        },
        handler, buffers);
  }

  // A control frame of the connection's own (ping, pong, close): taken even after StopFrames,
  // like the WebSocket layer's writes. Owner only.
  void AppendControl(std::string_view frame) {
    std::lock_guard lock(state_->mu);
    appendLocked(frame);
  }

  // ---- Reading in place: after the upgrade, the owner parses frames where they lie ----------
  //
  // Input() is what was read and not yet consumed. It may lie in the thread's shared read
  // buffer: before control goes back to the loop (a pause, Later, ReadMore), whatever is left
  // of it is copied into the connection's own with KeepInput (ReadMore does so itself).
  std::string_view Input() const {
    const State& s = *state_;
    if (s.scratchSize) return {s.scratchAt, s.scratchSize};
    return std::string_view(s.in).substr(s.inAt);
  }
  // The same bytes, writable (frames are unmasked in place).
  char* InputData() {
    State& s = *state_;
    return s.scratchSize ? s.scratchAt : s.in.data() + s.inAt;
  }
  void Consume(std::size_t n) {
    State& s = *state_;
    if (s.scratchSize) {
      s.scratchAt += n;
      s.scratchSize -= n;
      return;
    }
    s.inAt += n;
    if (s.inAt == s.in.size()) {
      s.in = {};
      s.inAt = 0;
    }
  }
  void KeepInput() {
    State& s = *state_;
    if (!s.scratchSize) return;
    s.in.assign(s.scratchAt, s.scratchSize);
    s.inAt = 0;
    s.scratchSize = 0;
  }

  enum class ReadResult { kNow, kLater };
  // Reads more input. kNow: Input() has more already. kLater: `h(error_code)` runs on the
  // owner once more came (or the connection ended); meanwhile control may go back to the loop.
  template <class Handler>
  ReadResult ReadMore(Handler h) {
    State& s = *state_;
    KeepInput();
    boost::system::error_code ec = boost::asio::error::would_block;
    // After a short read the socket is most likely empty: waiting at once saves a system call
    // that would only say so (the wait itself reports bytes that came in meanwhile).
    if (!std::exchange(s.drained, false) && readNow(ec)) return ReadResult::kNow;
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      post([h = std::move(h), ec]() mutable { h(ec); });
      return ReadResult::kLater;
    }
    waitThenRead(std::move(h));
    return ReadResult::kLater;
  }

  // Runs `h` on the owner later, letting the thread's other connections in first. Until then
  // this connection counts as holding input, so the thread's round waits for it a little.
  template <class Handler>
  void Later(Handler h) {
    countInput(*state_, true);
    post([st = state_, h = std::move(h)]() mutable {
      countInput(*st, false);
      h();
    });
  }

  // Runs `then` on the owner once everything appended so far is written (or has failed); from
  // then on nothing more is written, so the socket may be closed.
  template <class F>
  void CloseAfterFlush(F then) {
    State& s = *state_;
    {
      std::lock_guard lock(s.mu);
      if (!s.out.empty() || s.writing) {
        s.afterFlush.push_back(std::make_unique<Task<F>>(std::move(then)));
        return;
      }
      shut(s);
    }
    post(std::move(then));
  }

 private:
  struct AnyTask {
    virtual ~AnyTask() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Task final : AnyTask {
    explicit Task(F f) : f(std::move(f)) {}
    void Run() override { f(); }
    F f;
  };
  struct Waiter {
    std::uint64_t end;  // stream offset of the frame's last byte + 1
    std::size_t size;   // of its payload
    Written written;
    Unsent unsent;
  };
  // A waiter's outcome, told once the lock is released.
  struct Done {
    Waiter w;
    bool ok;
    std::string payload;  // handed back when not written
    void Tell() {
      if (ok) {
        if (w.written) w.written(true);
      } else if (w.unsent) {
        w.unsent(std::move(payload));
      } else if (w.written) {
        w.written(false);
      }
    }
  };
  struct Round;
  struct State {
    explicit State(Socket s) : socket(std::move(s)), owner(socket.get_executor()) {}
    ~State() {
      if (counted) ownerRound->withInput.fetch_sub(1, std::memory_order_relaxed);
    }
    Socket socket;
    executor_type owner;
    // Input, the owner's only.
    Round* ownerRound = nullptr;
    std::string in;  // read and not yet handed out
    std::size_t inAt = 0;
    char* scratchAt = nullptr;  // input not yet consumed in the thread's shared buffer
    std::size_t scratchSize = 0;
    bool counted = false;  // one of ownerRound->withInput
    bool active = false;   // bytes arrived since TakeActivity
    bool drained = false;  // the last read took less than it could: the socket is empty
    // Output, under `mu`.
    std::mutex mu;
    std::string out;             // gathered this round
    std::string flushing;        // the write in flight
    std::uint64_t appended = 0;  // stream offset of the first byte not yet written
    std::vector<Waiter> waiters;
    std::vector<std::unique_ptr<AnyTask>> afterFlush;
    bool writing = false;  // `flushing` is on its way: a send, or the owner's wait to finish it
    bool failed = false;
    bool stopped = false;  // frames refused, the WebSocket layer's own writes still taken
    boost::system::error_code error;
    // The round this connection is due in, so one round lists it once.
    const void* dueIn = nullptr;
    std::uint64_t dueRound = 0;
  };

  // An io thread's connections with output gathered; flushed once the round's input is done.
  struct Round {
    std::optional<executor_type> ex;
    std::vector<std::shared_ptr<State>> due;
    std::uint64_t number = 1;
    bool posted = false;
    int deferrals = 0;
    std::atomic<std::size_t> withInput{0};  // connections waiting after Later
  };
  static Round& threadRound() {
    thread_local Round r;
    return r;
  }
  // Enough to let a burst of frames from several senders through before writing: each deferral
  // gives every connection that yielded with input on the thread another turn.
  static constexpr int kMaxDeferrals = 64;
  static constexpr std::size_t kReadBytes = 64 * 1024;

  template <class F>
  void post(F f) {
    boost::asio::post(state_->owner, std::move(f));
  }

  // Called with the lock held.
  boost::system::error_code appendLocked(std::string_view bytes) {
    State& s = *state_;
    if (s.failed) return s.error;
    s.out.append(bytes);
    schedule(state_);
    return {};
  }

  // One read into the thread's shared buffer; after a partial frame kept in `in` the bytes are
  // added to it, so a frame is always in one piece.
  bool readNow(boost::system::error_code& ec) {
    State& s = *state_;
    std::vector<char>& buffer = scratch();
    std::size_t n = s.socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) return false;
    s.active = true;
    s.drained = n < buffer.size();
    if (s.inAt < s.in.size()) {
      s.in.erase(0, s.inAt);
      s.inAt = 0;
      s.in.append(buffer.data(), n);
    } else {
      s.scratchAt = buffer.data();
      s.scratchSize = n;
    }
    return true;
  }

  template <class Handler>
  void waitThenRead(Handler h) {
    state_->socket.async_wait(Socket::wait_read, [this, st = state_, h = std::move(h)](
                                                     boost::system::error_code ec) mutable {
      if (!ec && !readNow(ec) &&
          (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again))
        return waitThenRead(std::move(h));
      h(ec);
    });
  }

  static std::vector<char>& scratch() {
    static thread_local std::vector<char> buffer(kReadBytes);
    return buffer;
  }

  // Whether the connection is among its thread's connections holding input to hand out: only
  // while it waits for its turn after Later (input kept for more bytes or for the connection's
  // own work does not hold the round).
  static void countInput(State& s, bool holds) {
    if (s.counted == holds) return;
    s.counted = holds;
    if (holds)
      ownerRound(s).withInput.fetch_add(1, std::memory_order_relaxed);
    else
      ownerRound(s).withInput.fetch_sub(1, std::memory_order_relaxed);
  }

  static void shut(State& s) {
    if (s.failed) return;
    s.failed = true;
    s.error = boost::asio::error::operation_aborted;
  }

  static void runOnOwner(const std::shared_ptr<State>& sp,
                         std::vector<std::unique_ptr<AnyTask>> tasks) {
    for (auto& t : tasks)
      boost::asio::post(sp->owner, [t = std::shared_ptr<AnyTask>(std::move(t))] { t->Run(); });
  }

  // The last reference to a connection goes on its own thread: its socket is deregistered from
  // that thread's reactor there.
  static void releaseOnOwner(std::shared_ptr<State> sp) {
    if (sp.use_count() == 1 && !sp->owner.running_in_this_thread()) {
      auto ex = sp->owner;
      boost::asio::post(ex, [sp = std::move(sp)] {});
    }
  }

  // Called with the lock held: lists the connection in the calling thread's round.
  static void schedule(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    Round& r = threadRound();
    if (s.dueIn == &r && s.dueRound == r.number) return;
    s.dueIn = &r;
    s.dueRound = r.number;
    r.due.push_back(sp);
    if (r.posted) return;
    r.posted = true;
    // An unbound thread is the owner's (only bound io threads append from elsewhere).
    auto ex = r.ex ? *r.ex : s.owner;
    boost::asio::post(ex, [ex, rp = &r] { runRound(ex, *rp); });
  }

  static void runRound(executor_type ex, Round& r) {
    // Frames still buffered on this thread may add to what waits: let them through first.
    if (r.withInput.load(std::memory_order_relaxed) > 0 && r.deferrals < kMaxDeferrals) {
      ++r.deferrals;
      boost::asio::post(ex, [ex, rp = &r] { runRound(ex, *rp); });
      return;
    }
    r.deferrals = 0;
    r.posted = false;
    auto due = std::move(r.due);
    r.due.clear();
    ++r.number;
    for (auto& s : due) {
      flush(s);
      releaseOnOwner(std::move(s));
    }
  }

  static Done settle(const State& s, Waiter w, bool ok) {
    Done d{std::move(w), ok, {}};
    if (!ok && d.w.unsent) d.payload = std::string(payloadOf(s, d.w));
    return d;
  }

  static void flush(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    std::size_t n = 0;
    boost::system::error_code ec;
    {
      std::lock_guard lock(s.mu);
      if (s.out.empty() || s.writing || s.failed) return;
      s.flushing.swap(s.out);
      s.writing = true;
      // Most writes complete at once; only what the kernel does not take waits for the
      // owner's reactor. The lock is held: the owner closes the socket only under it.
      ssize_t sent = ::send(s.socket.native_handle(), s.flushing.data(), s.flushing.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        n = static_cast<std::size_t>(sent);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec.assign(errno, boost::asio::error::get_system_category());
      }
      if (!ec && n < s.flushing.size()) {
        boost::asio::post(s.owner, [sp, n] { finishOnOwner(sp, n); });
        return;
      }
    }
    written(sp, ec, n);
  }

  // The rest of a write the kernel took only in part, waited for on the owner's reactor.
  // `flushing` is left alone by everyone else while `writing` is set.
  static void finishOnOwner(const std::shared_ptr<State>& sp, std::size_t n) {
    State& s = *sp;
    bool failed;
    {
      std::lock_guard lock(s.mu);
      failed = s.failed;
    }
    if (failed) return written(sp, boost::asio::error::operation_aborted, n);
    boost::asio::async_write(
        s.socket, boost::asio::buffer(s.flushing.data() + n, s.flushing.size() - n),
        [sp, n](boost::system::error_code ec, std::size_t more) { written(sp, ec, n + more); });
  }

  // The payload of a waiter's frame, while it is still in one of the buffers.
  static std::string_view payloadOf(const State& s, const Waiter& w) {
    std::uint64_t begin = w.end - w.size;
    std::uint64_t outAt = s.appended + s.flushing.size();
    if (begin >= outAt) return std::string_view(s.out).substr(begin - outAt, w.size);
    return std::string_view(s.flushing).substr(begin - s.appended, w.size);
  }

  static void written(const std::shared_ptr<State>& sp, boost::system::error_code ec,
                      std::size_t n) {
    State& s = *sp;
    std::vector<Done> done;
    std::vector<std::unique_ptr<AnyTask>> tasks;
    {
      std::lock_guard lock(s.mu);
      if (ec && !s.failed) {
        s.failed = true;
        s.error = ec;
      }
      std::uint64_t upTo = s.appended + n;
      // After a failure nothing more is written: every waiter is settled now, while the frames
      // it did not get are still here to hand back.
      std::size_t k = 0;
      while (k < s.waiters.size() && (s.failed || s.waiters[k].end <= upTo)) {
        Waiter& w = s.waiters[k];
        bool ok = w.end <= upTo;
        done.push_back(settle(s, std::move(w), ok));
        ++k;
      }
      s.waiters.erase(s.waiters.begin(), s.waiters.begin() + static_cast<std::ptrdiff_t>(k));
      if (s.waiters.empty()) s.waiters = {};
      if (s.failed) s.out = {};
      s.appended += s.flushing.size();
      s.flushing = {};
      s.writing = false;
      // What came meanwhile goes with the next round, never from here: a chain of callbacks
      // that each append must not grow the stack.
      if (!s.out.empty()) {
        schedule(sp);
      } else {
        if (!s.afterFlush.empty()) shut(s);
        tasks = std::exchange(s.afterFlush, {});
      }
    }
    for (auto& d : done) d.Tell();
    runOnOwner(sp, std::move(tasks));
  }

  // The WebSocket layer's reads (the upgrade): what is here already, else one read, the rest
  // kept for the next reads without a system call.
  template <class Handler, class MutableBuffers>
  void read(Handler h, const MutableBuffers& b, bool continued) {
    if (Input().empty()) {
      boost::system::error_code ec = boost::asio::error::would_block;
      if (!std::exchange(state_->drained, false)) readNow(ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        return waitThenRead(
            [this, st = state_, h = std::move(h), b](boost::system::error_code ec) mutable {
              if (ec) return h(ec, std::size_t{0});
              read(std::move(h), b, true);
            });
      }
      if (ec) {
        if (continued) return h(ec, std::size_t{0});
        return post([h = std::move(h), ec]() mutable { h(ec, std::size_t{0}); });
      }
    }
    std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(Input()));
    Consume(n);
    KeepInput();
    if (continued) return h(boost::system::error_code{}, n);
    post([h = std::move(h), n]() mutable { h(boost::system::error_code{}, n); });
  }

  static Round& ownerRound(State& s) {
    if (!s.ownerRound) s.ownerRound = &threadRound();
    return *s.ownerRound;
  }

  std::shared_ptr<State> state_;
};

// Closing a WebSocket connection over the layer: what is gathered goes out first, then the
// socket's own teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, BatchedSocket& socket, Handler&& handler) {
  socket.CloseAfterFlush(
      [role, &s = socket.socket(), h = std::forward<Handler>(handler)]() mutable {
        boost::beast::websocket::async_teardown(role, s, std::move(h));
      });
}

// Before the socket is closed, no other thread may write to it any more: Fail first.
inline void teardown(boost::beast::role_type role, BatchedSocket& socket,
                     boost::system::error_code& ec) {
  socket.Fail();
  boost::beast::websocket::teardown(role, socket.socket(), ec);
}

inline void beast_close_socket(BatchedSocket& socket) {
  socket.Fail();
  boost::system::error_code ignored;
  socket.socket().close(ignored);
}

}  // namespace velto::server
