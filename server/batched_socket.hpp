#pragma once
// The plain-TCP layer under a WebSocket connection, built for many busy connections on few
// threads: it reads whatever the socket holds in one call and hands it out as the WebSocket
// layer asks, and it gathers everything written during a round of the io thread into one
// write per connection. A sender's burst of frames is then one recv, and the frames relayed to
// one recipient during that burst go out in one send, instead of a system call per frame.
//
// An idle connection holds no buffer: input left over and output waiting are allocated only
// while there is some.
//
// One io thread owns the connection; nothing here is safe from another thread.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio/asio.hpp"

namespace velto::server {

class BatchedSocket {
 public:
  using executor_type = velto::net::tcp::socket::executor_type;
  using Written = std::function<void(bool)>;
  using Unsent = std::function<void(std::string frame)>;

  explicit BatchedSocket(velto::net::tcp::socket socket) : state_(std::make_shared<State>()) {
    state_->socket.emplace(std::move(socket));
    boost::system::error_code ignored;
    state_->socket->non_blocking(true, ignored);
  }

  executor_type get_executor() { return state_->socket->get_executor(); }
  velto::net::tcp::socket& socket() { return *state_->socket; }
  void cancel() {
    boost::system::error_code ignored;
    state_->socket->cancel(ignored);
  }

  // Bytes of one whole frame, written with everything else gathered this round; `written` runs
  // once the bytes are with the kernel (true) or when they never will be (false). With
  // `unsent`, a payload that is never written is handed back to it instead.
  void Append(std::string_view header, std::string_view payload, Written written,
              Unsent unsent = {}) {
    State& s = *state_;
    if (s.failed) {
      if (unsent)
        post([u = std::move(unsent), f = std::string(payload)]() mutable { u(std::move(f)); });
      else if (written)
        post([w = std::move(written)] { w(false); });
      return;
    }
    s.out.append(header);
    s.out.append(payload);
    if (written || unsent)
      s.waiters.push_back({s.appended + s.flushing.size() + s.out.size(), payload.size(),
                           std::move(written), std::move(unsent)});
    schedule(state_);
  }
  // Gives up on everything not yet written: each waiter hears false now, in the order of the
  // frames, and whatever is appended later fails too.
  void Fail() {
    State& s = *state_;
    if (s.failed) return;
    s.failed = true;
    s.error = boost::asio::error::operation_aborted;
    for (auto& w : std::exchange(s.waiters, {})) tell(s, w, false);
    s.out = {};
    if (s.flushing.empty())
      for (auto& t : std::exchange(s.afterFlush, {}))
        post([t = std::shared_ptr<AnyTask>(std::move(t))] { t->Run(); });
  }

  // For an io thread whose loop has stopped: lets go of the connections still waiting for a
  // round that will not come, while their io context is still there to close them.
  static void ForgetRound() {
    Round& r = threadRound();
    r.due.clear();
    r.posted = false;
    r.deferrals = 0;
  }

  // Whether anything arrived from the peer since the last call.
  bool TakeActivity() { return std::exchange(state_->active, false); }

  // Whether input read from the socket is still waiting to be handed out.
  bool HasInput() const { return state_->inAt < state_->in.size(); }

  // Bytes appended and not yet with the kernel.
  std::size_t Pending() const { return state_->out.size() + state_->flushing.size(); }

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
          State& s = *state_;
          if (s.failed) {
            auto ec = s.error;
            return post([h = std::move(h), ec]() mutable { h(ec, 0); });
          }
          std::size_t n = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            boost::asio::const_buffer piece(*it);
            s.out.append(static_cast<const char*>(piece.data()), piece.size());
            n += piece.size();
          }
          schedule(state_);
          post([h = std::move(h), n]() mutable { h(boost::system::error_code{}, n); });
        },
        handler, buffers);
  }

  // Runs `then` once everything appended so far is written (or has failed).
  template <class F>
  void AfterFlush(F then) {
    State& s = *state_;
    if (s.out.empty() && s.flushing.empty()) return post(std::move(then));
    s.afterFlush.push_back(std::make_unique<Task<F>>(std::move(then)));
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
  struct Round;
  struct State {
    ~State() {
      if (round && inAt < in.size()) round->withInput.fetch_sub(1, std::memory_order_relaxed);
    }
    std::optional<velto::net::tcp::socket> socket;
    Round* round = nullptr;  // the io thread's, known from the first read or write
    std::string in;          // read and not yet handed out
    std::size_t inAt = 0;
    std::string out;             // gathered this round
    std::string flushing;        // the write in flight
    std::uint64_t appended = 0;  // stream offset of the first byte not yet written
    std::vector<Waiter> waiters;
    std::vector<std::unique_ptr<AnyTask>> afterFlush;
    bool scheduled = false;
    bool active = false;  // bytes arrived since TakeActivity
    bool failed = false;
    boost::system::error_code error;
  };

  // The io thread's connections with output gathered; flushed once the round's input is done.
  struct Round {
    std::vector<std::shared_ptr<State>> due;
    bool posted = false;
    int deferrals = 0;
    std::atomic<std::size_t> withInput{0};  // connections holding input not yet handed out
  };
  static Round& threadRound() {
    thread_local Round r;
    return r;
  }
  static Round& round(State& s) {
    Round& r = threadRound();
    if (!s.round) s.round = &r;
    return r;
  }
  // Enough to let a burst of frames from several senders through before writing.
  static constexpr int kMaxDeferrals = 8;
  static constexpr std::size_t kReadBytes = 64 * 1024;

  template <class F>
  void post(F f) {
    boost::asio::post(state_->socket->get_executor(), std::move(f));
  }

  static void schedule(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    if (s.scheduled) return;
    s.scheduled = true;
    Round& r = round(s);
    r.due.push_back(sp);
    if (r.posted) return;
    r.posted = true;
    auto ex = s.socket->get_executor();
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
    for (auto& s : due) {
      s->scheduled = false;
      if (s->flushing.empty()) flush(s);
    }
  }

  static void flush(const std::shared_ptr<State>& sp) {
    State& s = *sp;
    if (s.out.empty() || !s.flushing.empty() || s.failed) return;
    s.flushing.swap(s.out);
    s.out = {};
    // Most writes complete at once; only what the kernel does not take waits for the reactor.
    boost::system::error_code ec;
    std::size_t n = s.socket->write_some(boost::asio::buffer(s.flushing), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) return written(sp, ec, 0);
    if (n == s.flushing.size()) return written(sp, ec, n);
    boost::asio::async_write(
        *s.socket, boost::asio::buffer(s.flushing.data() + n, s.flushing.size() - n),
        [sp, n](boost::system::error_code ec, std::size_t more) { written(sp, ec, n + more); });
  }

  // The payload of a waiter's frame, while it is still in one of the buffers.
  static std::string_view payloadOf(const State& s, const Waiter& w) {
    std::uint64_t begin = w.end - w.size;
    std::uint64_t outAt = s.appended + s.flushing.size();
    if (begin >= outAt) return std::string_view(s.out).substr(begin - outAt, w.size);
    return std::string_view(s.flushing).substr(begin - s.appended, w.size);
  }

  static void tell(const State& s, Waiter& w, bool ok) {
    if (ok) {
      if (w.written) w.written(true);
    } else if (w.unsent) {
      w.unsent(std::string(payloadOf(s, w)));
    } else if (w.written) {
      w.written(false);
    }
  }

  static void written(const std::shared_ptr<State>& sp, boost::system::error_code ec,
                      std::size_t n) {
    State& s = *sp;
    if (ec) {
      s.failed = true;
      s.error = ec;
    }
    std::uint64_t done = s.appended + n;
    // Take the finished waiters out first: a callback may append again. After a failure
    // nothing more is written: every waiter is told now, while the frames it did not get
    // are still here to hand back.
    std::vector<Waiter> finished;
    if (s.failed) {
      finished = std::exchange(s.waiters, {});
      for (auto& w : finished) tell(s, w, w.end <= done);
      finished.clear();
      s.out = {};
    } else {
      std::size_t k = 0;
      while (k < s.waiters.size() && s.waiters[k].end <= done) ++k;
      finished.assign(std::make_move_iterator(s.waiters.begin()),
                      std::make_move_iterator(s.waiters.begin() + static_cast<std::ptrdiff_t>(k)));
      s.waiters.erase(s.waiters.begin(), s.waiters.begin() + static_cast<std::ptrdiff_t>(k));
      if (s.waiters.empty()) s.waiters = {};
    }
    s.appended += s.flushing.size();
    s.flushing = {};
    for (auto& w : finished) tell(s, w, true);
    // What the callbacks appended goes with the next round, never from here: a chain of
    // callbacks that each append must not grow the stack.
    if (!s.out.empty()) return schedule(sp);
    for (auto& t : std::exchange(s.afterFlush, {})) t->Run();
  }

  template <class Handler, class MutableBuffers>
  void read(Handler h, const MutableBuffers& b, bool continued) {
    State& s = *state_;
    if (s.inAt < s.in.size()) return handOut(std::move(h), b, continued);
    static thread_local std::vector<char> scratch(kReadBytes);
    boost::system::error_code ec;
    std::size_t n = s.socket->read_some(boost::asio::buffer(scratch), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      s.socket->async_wait(
          velto::net::tcp::socket::wait_read,
          [this, st = state_, h = std::move(h), b](boost::system::error_code ec) mutable {
            if (ec) return h(ec, std::size_t{0});
            read(std::move(h), b, true);
          });
      return;
    }
    if (ec) {
      if (continued) return h(ec, std::size_t{0});
      return post([h = std::move(h), ec]() mutable { h(ec, std::size_t{0}); });
    }
    s.active = true;
    std::size_t m = boost::asio::buffer_copy(b, boost::asio::buffer(scratch.data(), n));
    if (m < n) {
      // The rest waits here for the next reads, without a system call.
      s.in.assign(scratch.data() + m, n - m);
      s.inAt = 0;
      round(s).withInput.fetch_add(1, std::memory_order_relaxed);
    }
    if (continued) return h(boost::system::error_code{}, m);
    post([h = std::move(h), m]() mutable { h(boost::system::error_code{}, m); });
  }

  template <class Handler, class MutableBuffers>
  void handOut(Handler h, const MutableBuffers& b, bool continued) {
    State& s = *state_;
    std::size_t n = boost::asio::buffer_copy(
        b, boost::asio::buffer(s.in.data() + s.inAt, s.in.size() - s.inAt));
    s.inAt += n;
    if (s.inAt == s.in.size()) {
      s.in = {};
      s.inAt = 0;
      round(s).withInput.fetch_sub(1, std::memory_order_relaxed);
    }
    if (continued) return h(boost::system::error_code{}, n);
    post([h = std::move(h), n]() mutable { h(boost::system::error_code{}, n); });
  }

  std::shared_ptr<State> state_;
};

// Closing a WebSocket connection over the layer: what is gathered goes out first, then the
// socket's own teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, BatchedSocket& socket, Handler&& handler) {
  socket.AfterFlush([role, &s = socket.socket(), h = std::forward<Handler>(handler)]() mutable {
    boost::beast::websocket::async_teardown(role, s, std::move(h));
  });
}

inline void teardown(boost::beast::role_type role, BatchedSocket& socket,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, socket.socket(), ec);
}

inline void beast_close_socket(BatchedSocket& socket) {
  boost::system::error_code ignored;
  socket.socket().close(ignored);
}

}  // namespace velto::server
